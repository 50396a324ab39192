/*
 * Looks each setting up before reading it, since either may be absent; recursive counts only as
 * the text "True" or the integer 1, list_file as any text, even empty.
 */
#include "cls_pred/setup/input_sources.h"

#include <cstdint>
#include <string>

namespace cls_pred {

bool nested_names(const args& a) {
  const auto held = [&](const char* f) -> const value* { return a.has(f) ? &a.get(f) : nullptr; };
  const value* r = held(recursive_field);
  const value* l = held(list_file_field);
  const std::string* rt = r ? std::get_if<std::string>(r) : nullptr;
  const std::int64_t* ri = r ? std::get_if<std::int64_t>(r) : nullptr;
  return (rt && *rt == "True") || (ri && *ri == 1) || (l && std::get_if<std::string>(l));
}

}  // namespace cls_pred
