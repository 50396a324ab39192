#pragma once
/// A copy of a model configuration file with other thresholds, for a new place.
#include <string>

#include "cls_pred/setup/model_config.h"

namespace cli {

/// The text of the configuration at `config_path` with "thresholds" replaced by `thresholds`
/// (the rest as it stands, fields in their order) and its relative file names (labels, the path
/// options of "args") rewritten to resolve the same from the folder of `out_path`.
std::string tuned_config_text(const std::string& config_path, const std::string& out_path,
                              const cls_pred::threshold_map& thresholds);

}  // namespace cli
