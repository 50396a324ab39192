#pragma once
/// A Caffe model taken out of Caffe: read, converted to ONNX and checked, as users migrate with
/// `cls_pred convert`.
#include <string>

#include "cls_pred/network/onnx_model.h"

namespace cls_pred {

struct converted_model {
  std::string bytes;     ///< the serialized ONNX model
  onnx_model_info info;  ///< its inputs, outputs and opset
};

/// Reads `prototxt` with `caffemodel` (our reader), converts the network and passes ONNX's
/// checker on the result. Errors name the file and, where there is one, the layer.
converted_model convert_model(const std::string& prototxt, const std::string& caffemodel);

/// convert_model, then the model written to `out` whole (nothing is written when anything
/// fails). An `out` that is one of the two inputs is an error: it would replace them.
converted_model convert_model_file(const std::string& prototxt, const std::string& caffemodel, const std::string& out);

}  // namespace cls_pred
