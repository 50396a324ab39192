#pragma once
/// ONNX's own checker (libonnx) on a serialized model.
#include <string>

namespace cls_pred::caffe {

/// Throws cls_pred::error naming `source` with the checker's message when `model` is no valid
/// ONNX model (structure, operator set, each node against its schema).
void check_onnx(const std::string& model, const std::string& source);

}  // namespace cls_pred::caffe
