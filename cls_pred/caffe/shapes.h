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

#include <vector>

namespace cls_pred::caffe {

/// Caffe's Flatten of `in`: axes `axis` to `end_axis` (both resolved, end_axis >= axis) into one.
std::vector<std::int64_t> caffe_flatten_shape(const std::vector<std::int64_t>& in, std::int64_t axis,
                                              std::int64_t end_axis);

/// Caffe's Reshape of `in`: axes [axis, axis + num_axes) (num_axes -1: to the end; a negative axis
/// counts from past the end) replaced by `dims`, where 0 copies the bottom's axis and one -1 takes
/// what is left. A misfit throws std::invalid_argument saying what does not fit.
std::vector<std::int64_t> caffe_reshape_shape(const std::vector<std::int64_t>& in, const std::vector<std::int64_t>& dims,
                                              std::int64_t axis, std::int64_t num_axes);

/// Caffe's Slice of an axis of `size` values into `tops` parts at `points` (none: equal parts):
/// the tops + 1 bounds, 0 first and `size` last. A misfit throws std::invalid_argument.
std::vector<std::int64_t> caffe_slice_bounds(std::int64_t size, std::vector<std::int64_t> points, int tops,
                                             std::int64_t axis);

}  // namespace cls_pred::caffe
