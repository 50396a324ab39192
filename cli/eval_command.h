#pragma once
/// `cls_pred eval RESULT_DIR [--labels FILE] [--thresholds FILE]` and
/// `cls_pred tune RESULT_DIR --labels FILE --model_config FILE (--precision P | --recall R) --out FILE`.
#include <string>
#include <vector>

namespace cli {

/// Runs the subcommand on the arguments after "eval"; returns the exit status.
int eval_command(const std::vector<std::string>& args);
/// Runs the subcommand on the arguments after "tune"; returns the exit status.
int tune_command(const std::vector<std::string>& args);

}  // namespace cli
