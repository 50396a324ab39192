#pragma once
/// cls_pred calibrate: int8 scales of a model configuration's network, measured on images, and a
/// model configuration that runs the network in int8 with them.
#include <string>
#include <vector>

namespace cli {

/// Runs `cls_pred calibrate ARGS` (the words after "calibrate"); returns the exit status.
int calibrate_command(const std::vector<std::string>& args);

/// The model configuration `doc` (JSON text of the file in `from_dir`) moved to `to_dir` and
/// switched to engine native in int8 with `calibration` (a path relative to `to_dir`): its relative paths
/// rewritten to stay the same files.
std::string int8_config_text(const std::string& doc, const std::string& from_dir, const std::string& to_dir,
                             const std::string& calibration);

}  // namespace cli
