#pragma once
/// `cls_pred report RESULT_DIR [--labels FILE] [--img_dir DIR]`: the result folder's report page.
#include <string>
#include <vector>

namespace cli {

/// Runs the subcommand on the arguments after "report"; returns the exit status.
int report_command(const std::vector<std::string>& args);

}  // namespace cli
