/*
 * Maps compute types to their names and back, with compute_type_name as the one table both
 * directions use.
 */
#include "cls_pred/native/precision.h"

namespace cls_pred::native {

const char* compute_type_name(compute_type t) noexcept {
  switch (t) {
    case compute_type::bfloat16: return "bfloat16";
    case compute_type::int8: return "int8";
    default: return "float32";
  }
}

std::optional<compute_type> compute_type_named(const std::string& name) noexcept {
  // A type missing from this list could never be found by name.
  for (compute_type t : {compute_type::float32, compute_type::bfloat16, compute_type::int8})
    if (name == compute_type_name(t)) return t;
  return std::nullopt;
}

const char* compute_type_names() noexcept { return "float32, bfloat16, int8"; }

}  // namespace cls_pred::native
