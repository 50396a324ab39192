#pragma once
/// The ONNX operators of shape arithmetic computed when the model loads: exporters write a
/// reshape's target as Shape, Gather, Unsqueeze, Concat, ... of the input's size, which is fixed
/// once the input size is, so those nodes become constants and only the layers remain.
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <onnx/onnx_pb.h>

#include "cls_pred/native/graph.h"

namespace cls_pred::native {

/// A small constant tensor: integers (any ONNX integer or bool type) or floats, held as doubles.
struct const_tensor {
  shape dims;
  std::vector<double> v;
  bool integer = false;
};

/// Whether `op` is computed by fold_constant when all its inputs are constants.
bool foldable(const std::string& op);

/// Node `n` (one of foldable's) over the constants `in` (null for an absent optional input), at
/// `opset`. A misfit (shapes that do not broadcast, an index outside its axis, ...) throws
/// std::invalid_argument saying what.
const_tensor fold_constant(const onnx::NodeProto& n, const std::vector<const const_tensor*>& in, std::int64_t opset);

/// `c` repeated along the axes where it is 1 to the shape `dims` (std::invalid_argument where it
/// does not broadcast to it).
const_tensor expanded(const const_tensor& c, const shape& dims);

/// The tensor `t` of ONNX data type int64 or float holding `c`.
void to_proto(const const_tensor& c, onnx::TensorProto& t);

}  // namespace cls_pred::native
