#include "cls_pred/caffe/shapes.h"

#include <algorithm>

namespace cls_pred::caffe {

namespace {
std::int64_t div_floor(std::int64_t a, std::int64_t b) { return a >= 0 ? a / b : -((-a + b - 1) / b); }
std::int64_t div_ceil(std::int64_t a, std::int64_t b) { return -div_floor(-a, b); }
}  // namespace

pool_axis caffe_pool_axis(std::int64_t in, std::int64_t kernel, std::int64_t stride, std::int64_t pad, bool ceil) {
  const std::int64_t span = in + 2 * pad - kernel;
  pool_axis axis;
  axis.out = (ceil ? div_ceil(span, stride) : div_floor(span, stride)) + 1;
  // Caffe drops a last window that would start in the padding after the input.
  if (pad > 0 && (axis.out - 1) * stride >= in + pad) --axis.out;
  // Floor rounding of (in + pad + end_pad - kernel) / stride gives `out` for any end_pad from this
  // value up to stride - 1 more; the windows always start inside, so it is above -stride.
  axis.end_pad = std::max<std::int64_t>(0, (axis.out - 1) * stride + kernel - in - pad);
  return axis;
}

std::int64_t caffe_conv_out(std::int64_t in, std::int64_t kernel, std::int64_t stride, std::int64_t pad,
                            std::int64_t dilation) {
  return div_floor(in + 2 * pad - (dilation * (kernel - 1) + 1), stride) + 1;
}

std::int64_t caffe_deconv_out(std::int64_t in, std::int64_t kernel, std::int64_t stride, std::int64_t pad,
                              std::int64_t dilation) {
  return stride * (in - 1) + dilation * (kernel - 1) + 1 - 2 * pad;
}

}  // namespace cls_pred::caffe
