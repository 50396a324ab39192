#pragma once
/// Operators the native engine computes itself, on dense planar float data (outer x channels x
/// inner), where the kernel library has none that matches Caffe.
#include <cstdint>

namespace cls_pred::native {

/// Softmax over the channel axis of each (outer, inner) position: exp(v - max) / sum.
void softmax(const float* in, float* out, std::int64_t outer, std::int64_t channels, std::int64_t inner);

/// Caffe's ArgMax over `channels` values of each (outer, inner) position (without an axis: each
/// sample's values, inner 1), the largest first and of equal values the higher index first.
struct argmax_shape {
  std::int64_t outer = 1, channels = 1, inner = 1, top_k = 1;
  bool out_max_val = false;  ///< with an axis: the values in place of the indices; without: both
  bool by_axis = false;
};

/// Writes, per position and rank j < top_k: with an axis, out[(o top_k + j) inner + i] = the
/// index (or with out_max_val the value); without, per sample o the top_k indices, then with
/// out_max_val the top_k values (2 top_k numbers a sample). Indices as floats, as Caffe gives them.
void argmax(const float* in, float* out, const argmax_shape& s);

}  // namespace cls_pred::native
