#pragma once
/// `cls_pred merge RESULT_DIR [--allow-partial]`: the shard folders into one set of reports.
#include <string>
#include <vector>

namespace cli {

/// Runs the subcommand on the arguments after "merge"; returns the exit status.
int merge_command(const std::vector<std::string>& args);

}  // namespace cli
