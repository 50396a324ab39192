#include "cls_pred/native/plain_ops.h"

#include <algorithm>
#include <cmath>

namespace cls_pred::native {

void softmax(const float* in, float* out, std::int64_t outer, std::int64_t channels, std::int64_t inner) {
  for (std::int64_t o = 0; o < outer; ++o) {
    const float* x = in + o * channels * inner;
    float* y = out + o * channels * inner;
    for (std::int64_t i = 0; i < inner; ++i) {
      float top = x[i];
      for (std::int64_t c = 1; c < channels; ++c) top = std::max(top, x[c * inner + i]);
      double sum = 0;
      for (std::int64_t c = 0; c < channels; ++c) sum += (y[c * inner + i] = std::exp(x[c * inner + i] - top));
      for (std::int64_t c = 0; c < channels; ++c) y[c * inner + i] = static_cast<float>(y[c * inner + i] / sum);
    }
  }
}

}  // namespace cls_pred::native
