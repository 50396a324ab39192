#pragma once
/// Conversion of a Caffe network (as our reader delivers it) into an ONNX model that OpenCV's ONNX
/// importer and ONNX Runtime both run with Caffe's own results.
#include <map>
#include <string>
#include <vector>

namespace cls_pred {
namespace caffe_pb {
class NetParameter;
}

namespace caffe {

/// The one ONNX operator set the converter writes: per-axis Softmax (Caffe's), Pad and Slice
/// with their inputs, and every operator of the list read by OpenCV 4.6 and ONNX Runtime.
constexpr int onnx_opset = 13;

/// The Caffe layer types the converter takes, in the order of the table in docs/engines.md.
const std::vector<std::string>& onnx_supported_layer_types();

struct onnx_export {
  std::string model;                 ///< a serialized onnx ModelProto
  std::vector<std::string> inputs;   ///< the net's inputs, named as in Caffe
  /// The graph's outputs, ONNX value names: the tops no layer consumes (named as in Caffe), or the
  /// values of the requested outputs in their order.
  std::vector<std::string> outputs;
  /// Caffe layer name -> ONNX value holding its first top after that layer ran. A blob rewritten
  /// in place keeps its name for its last value; the values before it are "<blob>/<layer>".
  std::map<std::string, std::string> layer_values;
};

/// Converts a net normalised by the reader: V2 layers only, the inputs as an Input layer at the
/// front, TEST-phase layers only, the caffemodel's blobs attached as float `data` with a `shape`.
/// Throws cls_pred::error naming `source` and the layer at fault: a layer type outside
/// onnx_supported_layer_types(), blobs that do not fit their layer, a bottom no layer produces,
/// shapes that do not fit, a requested output that names no blob and no layer.
/// `outputs`, when given, are the graph's outputs in place of the unconsumed tops: each a Caffe
/// blob (its last value) or a layer (its first top as that layer left it). OpenCV's ONNX importer
/// reaches graph outputs by their names, other values only by names of its own.
onnx_export export_onnx(const caffe_pb::NetParameter& net, const std::string& source,
                        const std::vector<std::string>& outputs = {});

}  // namespace caffe
}  // namespace cls_pred
