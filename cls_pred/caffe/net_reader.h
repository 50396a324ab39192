#pragma once
/// Our reader of Caffe networks: a .prototxt definition and its .caffemodel weights, either
/// generation of the format, normalised to one form that a converter walks without knowing the
/// format's history.
#include <string>
#include <string_view>

#include "cls_pred/caffe/caffe.pb.h"

namespace cls_pred::caffe {

/// Reads the network `prototxt` (text format) with the weights `caffemodel` (binary), for the
/// TEST phase, as Caffe builds it:
/// - only `layer` entries: the first generation's `layers` are upgraded (type names, parameters,
///   blobs), and the net-level inputs (`input` with `input_dim` or `input_shape`) become one
///   `Input` layer per input at the front, named after it, so every input is an Input layer;
/// - layers that the include/exclude rules leave out of the TEST phase are dropped;
/// - each layer's parameters come from the prototxt, its blobs from the caffemodel layer of the
///   same name (of either generation); a layer the caffemodel lacks keeps the prototxt's blobs;
/// - every blob holds float `data` and a `shape`: legacy num/channels/height/width become the 4-D
///   shape they state, `double_data` and `raw_data` (float, double or half precision) become data;
/// - in-place layers (a top equal to a bottom) stay as written: the blob of that name is the
///   layer's output from there on;
/// - validated: every bottom is a top of an earlier layer, every blob's values fill its shape.
/// Errors are cls_pred::error naming the file and, where there is one, the layer.
caffe_pb::NetParameter read_net(const std::string& prototxt, const std::string& caffemodel);

/// read_net on the files' contents; `prototxt_name` and `caffemodel_name` name them in errors.
caffe_pb::NetParameter parse_net(std::string_view prototxt, const std::string& prototxt_name,
                                 std::string_view caffemodel, const std::string& caffemodel_name);

/// The definition alone, normalised and validated as read_net does, without weights (every blob
/// the prototxt itself holds is normalised).
caffe_pb::NetParameter parse_definition(std::string_view prototxt, const std::string& name);

/// The layers of a weights file by name, each with its blobs normalised (a later layer of the
/// same name replaces an earlier one). Truncated files, wrong wire types and blobs that do not
/// fill their shape are errors naming the file and the layer; nothing is allocated from a size
/// the file claims.
caffe_pb::NetParameter parse_weights(std::string_view caffemodel, const std::string& name);

}  // namespace cls_pred::caffe
