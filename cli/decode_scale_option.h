#pragma once
/// The tool's --decode_scale full|auto: how large JPEGs are decoded (the predictor's decode_scale).
#include <optional>
#include <string>
#include <vector>

#include "cls_pred/cls_pred.h"

namespace cli {

/// Takes --decode_scale MODE (or --decode_scale=MODE) out of `predictor_args`; nullopt without
/// it. Any other mode than full or auto is a usage error.
std::optional<std::string> take_decode_scale_option(std::vector<std::string>& predictor_args);

/// Sets the predictor's decode_scale when `mode` is given; it wins over the model configuration.
void set_decode_scale(cls_pred::cls_pred& predictor, const std::optional<std::string>& mode);

}  // namespace cli
