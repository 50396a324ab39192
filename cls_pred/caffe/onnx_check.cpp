/*
 * Parses a serialized model and runs ONNX's own checker over it, turning a failed parse or an
 * exception from the checker into the project's error, prefixed with `source`.
 */
#include "cls_pred/caffe/onnx_check.h"

#include <onnx/checker.h>
#include <onnx/onnx_pb.h>

#include <fmt/format.h>

#include "cls_pred/errors.h"

namespace cls_pred::caffe {

void check_onnx(const std::string& model, const std::string& source) {
  onnx::ModelProto proto;
  if (!proto.ParseFromString(model)) throw error(fmt::format("{}: not an ONNX model", source));
  try {
    onnx::checker::check_model(proto);
  } catch (const std::exception& e) {
    throw error(fmt::format("{}: the ONNX checker refuses the model: {}", source, e.what()));
  }
}

}  // namespace cls_pred::caffe
