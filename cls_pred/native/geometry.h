#pragma once
/// Caffe's rules for the spatial size of convolution and pooling outputs, and how a pooling
/// window's average is divided at the border: pure arithmetic, one axis at a time.
#include <cstdint>

namespace cls_pred::native {

/// Output length of a convolution along one axis (floor rounding), 0 when the kernel does not fit.
std::int64_t conv_output(std::int64_t in, std::int64_t kernel, std::int64_t stride, std::int64_t pad,
                         std::int64_t dilation = 1);

/// Output length of a pooling along one axis: rounded up (Caffe's default) or down; with a pad,
/// a last window that would start in the right padding is dropped, as Caffe does.
std::int64_t pool_output(std::int64_t in, std::int64_t kernel, std::int64_t stride, std::int64_t pad, bool ceil);

/// The right padding a kernel library needs to produce `out` windows from `in` with left padding
/// `pad`: the last window's overhang past the input (at least 0).
std::int64_t pool_right_pad(std::int64_t in, std::int64_t out, std::int64_t kernel, std::int64_t stride,
                            std::int64_t pad);

/// How an average pooling must divide to equal Caffe's, which counts a window's cells inside the
/// padded input (input plus `pad` on each side) and not those past it.
enum class average_divisor {
  valid_cells,    ///< no padding: the cells inside the input
  whole_window,   ///< no window reaches past the padding: kernel cells every time
  padded_input,   ///< otherwise: pad the input with zeros, then count the valid cells
};
/// Per axis: the padding and the overhang pool_right_pad gives.
average_divisor caffe_average_divisor(std::int64_t pad_h, std::int64_t right_pad_h, std::int64_t pad_w,
                                      std::int64_t right_pad_w);

/// Caffe's divisor of the average window starting at `start` (may be negative, in the padding).
std::int64_t caffe_window_cells(std::int64_t start, std::int64_t kernel, std::int64_t in, std::int64_t pad);

}  // namespace cls_pred::native
