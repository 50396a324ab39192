#pragma once
/// An ONNX model as the native engine runs it: its graph written as the Caffe network of the
/// same meaning (initialisers as the layers' blobs), so that one planner serves both formats.
/// The converter's own compositions (Caffe's average divisor as Pad, AveragePool and Mul; the
/// within-channel LRN) are read back as the Caffe layers they stand for, beside the plain forms
/// other exporters write.
#include <array>
#include <string>

#include "cls_pred/caffe/caffe.pb.h"

namespace cls_pred::native {

struct onnx_import {
  caffe_pb::NetParameter net;  ///< an Input layer first, topped by the model's input
  std::string output;          ///< the blob holding the ONNX value asked for
};

/// The part of the serialized model `bytes` that computes its value `output`, for an input of
/// `input` (1, C, H, W). Errors name `source`, the node and its op type, and what engine native
/// runs in its place.
onnx_import import_onnx(const std::string& bytes, std::array<int, 4> input, const std::string& output,
                        const std::string& source);

}  // namespace cls_pred::native
