#pragma once
/// The tool's --ext LIST: which file endings count as images (the predictor's image_ext).
#include <optional>
#include <string>
#include <vector>

#include "cls_pred/cls_pred.h"

namespace cli {

/// Takes --ext LIST (or --ext=LIST, e.g. "jpg,jpeg,png") out of `predictor_args`; nullopt
/// without it. A list that is not comma-separated endings is a usage error.
std::optional<std::string> take_ext_option(std::vector<std::string>& predictor_args);

/// Sets the predictor's image_ext field when `ext` is given; it wins over the model configuration.
void set_ext(cls_pred::cls_pred& predictor, const std::optional<std::string>& ext);

}  // namespace cli
