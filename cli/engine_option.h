#pragma once
/// The tool's --engine NAME: which engine loads the network (the predictor's engine setting).
#include <optional>
#include <string>
#include <vector>

#include "cls_pred/cls_pred.h"

namespace cli {

/// Takes --engine NAME (or --engine=NAME) out of `predictor_args`; nullopt without it. A name
/// that is no engine is a usage error listing the engines.
std::optional<std::string> take_engine_option(std::vector<std::string>& predictor_args);

/// Sets the predictor's engine when `engine` is given; it wins over the model configuration.
void set_engine(cls_pred::cls_pred& predictor, const std::optional<std::string>& engine);

}  // namespace cli
