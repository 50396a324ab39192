/*
 * Refuses a compute type whose instructions this CPU lacks, before init_caffe builds the network.
 */
#include <fmt/format.h>

#include "cls_pred/errors.h"
#include "cls_pred/native/precision.h"
#include "cls_pred/network/input_settings.h"

namespace cls_pred {

void check_compute_type_cpu(const input_settings& s) {
  const auto type = native::compute_type_named(s.compute_type);
  // A name that is no compute type passes; read_values is what rejects it.
  if (!type) return;
  const std::string missing = native::missing_instructions(*type);
  if (!missing.empty())
    throw option_value_error(fmt::format("option {} {} needs a CPU with {}, which this one lacks (give float32)",
                                         compute_type_field, s.compute_type, missing));
}

}  // namespace cls_pred
