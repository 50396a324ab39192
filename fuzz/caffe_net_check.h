#pragma once
// What every network the Caffe reader returns must be; a trap otherwise.
#include <cstdint>
#include <set>
#include <string>

#include "cls_pred/caffe/caffe.pb.h"

namespace fuzz {

inline void check_normalised(const cls_pred::caffe_pb::NetParameter& net) {
  if (net.layers_size() || net.input_size() || net.input_dim_size() || net.input_shape_size()) __builtin_trap();
  for (const auto& layer : net.layer())
    for (const auto& blob : layer.blobs()) {
      std::int64_t count = 1;
      for (const auto d : blob.shape().dim()) {
        if (d < 0) __builtin_trap();
        count *= d;
      }
      if (!blob.has_shape() || count != blob.data_size() || blob.double_data_size() || blob.has_raw_data()) __builtin_trap();
    }
}

/// And the bottoms of a definition: each a top of an earlier layer.
inline void check_order(const cls_pred::caffe_pb::NetParameter& net) {
  std::set<std::string> tops;
  for (const auto& layer : net.layer()) {
    for (const auto& bottom : layer.bottom())
      if (!tops.count(bottom)) __builtin_trap();
    tops.insert(layer.top().begin(), layer.top().end());
  }
}

}  // namespace fuzz
