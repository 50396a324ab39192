#include "cls_pred/native/geometry.h"

#include <algorithm>

namespace cls_pred::native {

std::int64_t conv_output(std::int64_t in, std::int64_t kernel, std::int64_t stride, std::int64_t pad,
                         std::int64_t dilation) {
  const std::int64_t span = dilation * (kernel - 1) + 1;
  if (stride <= 0 || in + 2 * pad < span) return 0;
  return (in + 2 * pad - span) / stride + 1;
}

std::int64_t pool_output(std::int64_t in, std::int64_t kernel, std::int64_t stride, std::int64_t pad, bool ceil) {
  if (stride <= 0 || in + 2 * pad < kernel) return 0;
  const std::int64_t room = in + 2 * pad - kernel;
  std::int64_t out = (ceil ? (room + stride - 1) / stride : room / stride) + 1;
  if (pad > 0 && (out - 1) * stride >= in + pad) --out;
  return out;
}

std::int64_t pool_right_pad(std::int64_t in, std::int64_t out, std::int64_t kernel, std::int64_t stride,
                            std::int64_t pad) {
  return std::max<std::int64_t>(0, (out - 1) * stride + kernel - in - pad);
}

average_divisor caffe_average_divisor(std::int64_t pad_h, std::int64_t right_pad_h, std::int64_t pad_w,
                                      std::int64_t right_pad_w) {
  if (pad_h == 0 && pad_w == 0) return average_divisor::valid_cells;
  if (right_pad_h <= pad_h && right_pad_w <= pad_w) return average_divisor::whole_window;
  return average_divisor::padded_input;
}

std::int64_t caffe_window_cells(std::int64_t start, std::int64_t kernel, std::int64_t in, std::int64_t pad) {
  return std::min(start + kernel, in + pad) - start;
}

}  // namespace cls_pred::native
