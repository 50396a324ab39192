#pragma once
/// What an ONNX model file declares: its inputs (initialisers left out), outputs and opset.
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace cls_pred {

struct onnx_tensor {
  std::string name;
  std::vector<std::int64_t> dims;  ///< -1 for a dimension the model leaves open; empty when unknown
};

struct onnx_model_info {
  std::vector<onnx_tensor> inputs, outputs;
  std::int64_t opset = 0;  ///< of the default domain
  std::int64_t ir_version = 0;
};

/// Whether `bytes` start like a serialized ONNX model: its first field is the IR version (field
/// 1, a varint), which a Caffe NetParameter (field 1 is its name, text) and a prototxt never give.
bool looks_like_onnx(std::string_view bytes) noexcept;
/// looks_like_onnx on the first bytes of the file at `path`; false when it cannot be read.
bool is_onnx_file(const std::string& path);

/// The model's declaration; bytes that are no ONNX model are an error naming `source`.
onnx_model_info describe_onnx(const std::string& bytes, const std::string& source);

/// "image 1 x 3 x 224 x 224" (open dimensions as "?").
std::string tensor_text(const onnx_tensor& t);

}  // namespace cls_pred
