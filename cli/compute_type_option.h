#pragma once
/// The tool's --compute_type TYPE: what engine native computes in (the predictor's compute_type
/// setting).
#include <optional>
#include <string>
#include <vector>

#include "cls_pred/cls_pred.h"

namespace cli {

/// Takes --compute_type TYPE (or --compute_type=TYPE) out of `predictor_args`; nullopt without
/// it. A type that is none of float32, bfloat16, int8 is a usage error listing them.
std::optional<std::string> take_compute_type_option(std::vector<std::string>& predictor_args);

/// Sets the predictor's compute type when `type` is given; it wins over the model configuration.
void set_compute_type(cls_pred::cls_pred& predictor, const std::optional<std::string>& type);

}  // namespace cli
