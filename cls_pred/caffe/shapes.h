#pragma once
/// Caffe's output sizes, as pure functions, for the converter's shape inference.
#include <cstdint>

namespace cls_pred::caffe {

/// One spatial axis of a Caffe pooling window.
struct pool_axis {
  std::int64_t out = 0;      ///< Caffe's output size
  std::int64_t end_pad = 0;  ///< padding after the input that gives `out` windows with floor rounding
};

/// Caffe's pooling geometry on an axis of `in` values: `ceil` (Caffe's default) or floor rounding
/// of (in + 2 pad - kernel) / stride, then one window less when the last one would start in the
/// padding after the input. `end_pad` is what a floor-rounding pool (ONNX's) needs after the
/// input, beside `pad` before it, to give the same windows.
pool_axis caffe_pool_axis(std::int64_t in, std::int64_t kernel, std::int64_t stride, std::int64_t pad, bool ceil);

/// Caffe's convolution output size (floor rounding).
std::int64_t caffe_conv_out(std::int64_t in, std::int64_t kernel, std::int64_t stride, std::int64_t pad,
                            std::int64_t dilation);

/// Caffe's deconvolution output size.
std::int64_t caffe_deconv_out(std::int64_t in, std::int64_t kernel, std::int64_t stride, std::int64_t pad,
                              std::int64_t dilation);

}  // namespace cls_pred::caffe
