/*
 * Dense kernels that walk memory as outer blocks of channels rows of inner values, so channel c of
 * position i lies at c * inner + i. Both work one (outer, inner) position at a time and keep no
 * state between calls.
 */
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
      // With the maximum taken off, the largest exponent is 0, so exp cannot overflow: inputs 1000
      // and 1000 give 1 and 1, sum 2, results 0.5 each.
      for (std::int64_t c = 1; c < channels; ++c) top = std::max(top, x[c * inner + i]);
      double sum = 0;
      for (std::int64_t c = 0; c < channels; ++c) sum += (y[c * inner + i] = std::exp(x[c * inner + i] - top));
      for (std::int64_t c = 0; c < channels; ++c) y[c * inner + i] = static_cast<float>(y[c * inner + i] / sum);
    }
  }
}

}  // namespace cls_pred::native

namespace cls_pred::native {

void argmax(const float* in, float* out, const argmax_shape& s) {
  // (value, index) pairs ordered as Caffe sorts them; each rank takes the largest below the last,
  // so no buffer is needed.
  auto before = [](float v, std::int64_t c, float w, std::int64_t d) { return v > w || (v == w && c > d); };
  for (std::int64_t o = 0; o < s.outer; ++o)
    for (std::int64_t i = 0; i < s.inner; ++i) {
      const float* x = in + o * s.channels * s.inner + i;
      float last_v = 0;
      std::int64_t last_c = -1;
      for (std::int64_t j = 0; j < s.top_k; ++j) {
        std::int64_t best = -1;
        for (std::int64_t c = 0; c < s.channels; ++c) {
          const float v = x[c * s.inner];
          // From rank 1 on, only pairs strictly after the last pick compete. For values 3, 5, 5
          // the picks are index 2, then 1, then 0.
          if (last_c >= 0 && !before(last_v, last_c, v, c)) continue;
          if (best < 0 || before(v, c, x[best * s.inner], best)) best = c;
        }
        last_c = best;
        // Needs top_k <= channels, otherwise no candidate is left and best stays -1.
        last_v = x[best * s.inner];
        if (s.by_axis) {
          out[(o * s.top_k + j) * s.inner + i] = s.out_max_val ? last_v : static_cast<float>(best);
        } else {
          const std::int64_t width = s.out_max_val ? 2 * s.top_k : s.top_k;
          out[o * width + j] = static_cast<float>(best);
          if (s.out_max_val) out[o * width + s.top_k + j] = last_v;
        }
      }
    }
}

}  // namespace cls_pred::native
