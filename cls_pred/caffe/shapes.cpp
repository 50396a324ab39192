/*
 * Works out the output sizes Caffe gives its layers from plain integers and shape vectors, keeping
 * no state between calls. The spatial functions handle one axis at a time and round through
 * div_floor, or div_ceil for ceil-mode pooling. The shape functions build a new vector from the
 * input's; reshape and slice also check their arguments against it and report a mismatch through
 * misfit, as an exception.
 */
#include "cls_pred/caffe/shapes.h"

#include <algorithm>
#include <numeric>
#include <stdexcept>

#include <fmt/format.h>
#include <fmt/ranges.h>

namespace cls_pred::caffe {

namespace {
// C++ division truncates toward zero, so a negative `a` is negated, rounded up and negated back:
// -3 over 2 gives -((3 + 1) / 2) = -2, not -1. `b` must be positive.
std::int64_t div_floor(std::int64_t a, std::int64_t b) { return a >= 0 ? a / b : -((-a + b - 1) / b); }
std::int64_t div_ceil(std::int64_t a, std::int64_t b) { return -div_floor(-a, b); }
}  // namespace

pool_axis caffe_pool_axis(std::int64_t in, std::int64_t kernel, std::int64_t stride, std::int64_t pad, bool ceil) {
  const std::int64_t span = in + 2 * pad - kernel;
  pool_axis axis;
  // The quotient counts the steps after the first window, hence the + 1. With in 6, kernel 3,
  // stride 2 and no pad, the span is 3: ceil gives 3 windows and an end_pad of 4 + 3 - 6 = 1,
  // floor gives 2 and 0.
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
  // A dilated kernel covers dilation * (kernel - 1) + 1 values, so kernel 3 at dilation 2 spans 5.
  // Floor division matters when the kernel is too large: a span of -1 at stride 2 gives 0, where
  // truncation would give 1.
  return div_floor(in + 2 * pad - (dilation * (kernel - 1) + 1), stride) + 1;
}

std::int64_t caffe_deconv_out(std::int64_t in, std::int64_t kernel, std::int64_t stride, std::int64_t pad,
                              std::int64_t dilation) {
  // The convolution formula solved for its input: 4 values with kernel 4, stride 2 and pad 1 give
  // 6 + 3 + 1 - 2 = 8, and caffe_conv_out takes 8 back to 4.
  return stride * (in - 1) + dilation * (kernel - 1) + 1 - 2 * pad;
}

namespace {
using shape_t = std::vector<std::int64_t>;
// An empty shape counts as one value, so an empty range of axes multiplies as 1.
std::int64_t count_of(const shape_t& s) {
  return std::accumulate(s.begin(), s.end(), std::int64_t{1}, std::multiplies<>());
}
std::string text(const shape_t& s) { return fmt::format("{}", fmt::join(s, " x ")); }
[[noreturn]] void misfit(const std::string& what) { throw std::invalid_argument(what); }
}  // namespace

shape_t caffe_flatten_shape(const shape_t& in, std::int64_t axis, std::int64_t end_axis) {
  shape_t out(in.begin(), in.begin() + axis);
  out.push_back(count_of(shape_t(in.begin() + axis, in.begin() + end_axis + 1)));
  out.insert(out.end(), in.begin() + end_axis + 1, in.end());
  return out;
}

shape_t caffe_reshape_shape(const shape_t& in, const shape_t& dims, std::int64_t axis_param, std::int64_t num_axes) {
  const auto rank = static_cast<std::int64_t>(in.size());
  // Rank itself is a valid axis, meaning "after the last one", so negative values count from rank
  // + 1: for rank 4, -1 becomes 4.
  const std::int64_t axis = axis_param < 0 ? axis_param + rank + 1 : axis_param;
  if (axis < 0 || axis > rank || num_axes < -1 || (num_axes >= 0 && axis + num_axes > rank))
    misfit(fmt::format("axis {} and num_axes {} do not fit the bottom of shape '{}'", axis_param, num_axes, text(in)));
  const std::int64_t end = num_axes == -1 ? rank : axis + num_axes;
  shape_t out(in.begin(), in.begin() + axis);
  int infer = -1;
  for (std::size_t i = 0; i < dims.size(); ++i) {
    const std::int64_t d = dims[i];
    if (d == 0) {
      if (axis + static_cast<std::int64_t>(i) >= rank)
        misfit(fmt::format("dim {} is 0, but the bottom has no axis {} to copy", i, axis + static_cast<std::int64_t>(i)));
      out.push_back(in[axis + i]);
    } else if (d == -1) {
      if (infer >= 0) misfit("more than one dim is -1");
      // The index is into `out`, which already holds the kept leading axes, so it can differ from
      // `i`.
      infer = static_cast<int>(out.size());
      // The placeholder 1 leaves the product of the other dims unchanged, which is what the
      // division below needs.
      out.push_back(1);
    } else if (d < 0) {
      misfit(fmt::format("dim {} is {}", i, d));
    } else {
      out.push_back(d);
    }
  }
  out.insert(out.end(), in.begin() + end, in.end());
  const std::int64_t total = count_of(in), known = count_of(out);
  if (infer >= 0) {
    // A zero-sized axis can make `known` 0, so that is tested before the remainder. For {2, 3, 4,
    // 5} and dims {0, -1, 10} with every axis replaced, 120 / 20 puts 6 in the open place.
    if (known == 0 || total % known) misfit(fmt::format("the bottom of shape '{}' does not fit the new shape", text(in)));
    out[infer] = total / known;
  }
  if (count_of(out) != total)
    misfit(fmt::format("the bottom of shape '{}' has {} values, the new shape '{}' {}", text(in), total, text(out),
                       count_of(out)));
  return out;
}

shape_t caffe_slice_bounds(std::int64_t size, shape_t points, int tops, std::int64_t axis) {
  if (points.empty()) {
    if (size % tops) misfit(fmt::format("axis {} of {} values does not split into {} equal tops", axis, size, tops));
    for (int i = 1; i < tops; ++i) points.push_back(size / tops * i);
  }
  if (static_cast<int>(points.size()) != tops - 1) misfit(fmt::format("{} slice points for {} tops", points.size(), tops));
  // With 0 and `size` added, the one loop below also checks the first and last part. A point equal
  // to either end is refused, so no part is empty; 9 values in 3 equal tops give 0, 3, 6, 9.
  points.insert(points.begin(), 0);
  points.push_back(size);
  for (std::size_t i = 1; i < points.size(); ++i)
    if (points[i] <= points[i - 1]) misfit(fmt::format("slice points must rise inside the {} values of axis {}", size, axis));
  return points;
}

}  // namespace cls_pred::caffe
