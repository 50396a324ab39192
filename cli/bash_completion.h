#pragma once
/// Bash's completion for cls_pred, from the tool's option and command tables: commands, option
/// names, the fixed values of options that have them, files and folders for those naming one.
#include <string>

namespace cli {

/// A script for bash's `complete`: defines _cls_pred and registers it for cls_pred.
std::string bash_completion_script();

}  // namespace cli
