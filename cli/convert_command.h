#pragma once
/// cls_pred convert: a Caffe model written as an ONNX model.
#include <string>
#include <vector>

namespace cli {

/// Runs `cls_pred convert` with the arguments after "convert"; returns the exit status (0 when
/// written). A wrong argument is a usage error (status 2); an unreadable or unsupported model
/// throws cls_pred::error (status 1), and nothing is written.
int convert_command(const std::vector<std::string>& args);

}  // namespace cli
