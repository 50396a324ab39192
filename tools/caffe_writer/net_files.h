#pragma once
/// Any Caffe network, built with the project's generated message classes (V2 `layer` or V1
/// `layers`, a DAG, in-place layers), written as Caffe writes it: the prototxt without blobs and
/// the binary caffemodel with every layer and its blobs.
#include <random>
#include <string>
#include <vector>

#include "cls_pred/caffe/caffe.pb.h"

namespace caffe_writer {

/// The prototxt text of `net` (its blobs left out).
std::string prototxt_of(const cls_pred::caffe_pb::NetParameter& net);
/// Writes both files; throws std::runtime_error naming a file that cannot be written.
void write_net(const cls_pred::caffe_pb::NetParameter& net, const std::string& prototxt_path,
               const std::string& caffemodel_path);

/// Adds a V2 layer with its bottoms and tops.
cls_pred::caffe_pb::LayerParameter& add_layer(cls_pred::caffe_pb::NetParameter& net, const std::string& name,
                                              const std::string& type, const std::vector<std::string>& bottoms,
                                              const std::vector<std::string>& tops);
/// Adds a blob of `shape` to `blobs` filled with uniform values in [low, high).
template <class Blobs>
void add_random_blob(Blobs& blobs, const std::vector<long>& shape, std::mt19937& rng, float low = -0.5f,
                     float high = 0.5f) {
  auto* blob = blobs.Add();
  long count = 1;
  for (long d : shape) {
    blob->mutable_shape()->add_dim(d);
    count *= d;
  }
  std::uniform_real_distribution<float> value(low, high);
  for (long i = 0; i < count; ++i) blob->add_data(value(rng));
}

}  // namespace caffe_writer
