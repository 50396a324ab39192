#pragma once
/// The first generation of Caffe's format (V1 `layers`, types as an enum) in the second's terms.
#include <string>

#include "cls_pred/caffe/caffe.pb.h"

namespace cls_pred::caffe {

/// The second generation's type name of a first-generation layer type ("Convolution" for
/// CONVOLUTION), or "" for NONE and numbers the format does not define.
std::string v2_type_name(caffe_pb::V1LayerParameter::LayerType type);

/// `v1` as a `layer` entry: its name, bottoms, tops, rules, loss weights, type name, the
/// parameters it carries moved to their second-generation fields, its blobs, and its blob
/// learning rates and decays as `param` entries. Consumes `v1`'s blobs. A layer without a type
/// is an error (cls_pred::error) saying so, for the caller to name the file and layer.
caffe_pb::LayerParameter upgrade_layer(caffe_pb::V1LayerParameter& v1);

}  // namespace cls_pred::caffe
