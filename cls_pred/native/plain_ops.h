#pragma once
/// Operators the native engine computes itself, on dense planar float data (outer x channels x
/// inner), where the kernel library has none that matches Caffe.
#include <cstdint>

namespace cls_pred::native {

/// Softmax over the channel axis of each (outer, inner) position: exp(v - max) / sum.
void softmax(const float* in, float* out, std::int64_t outer, std::int64_t channels, std::int64_t inner);

}  // namespace cls_pred::native
