#pragma once
/// How an average pooling must divide to equal Caffe's, which counts a window's cells inside the
/// padded input (the input plus `pad` on each side) and not those past it. Output sizes and the
/// right padding come from cls_pred/caffe/shapes.h.
#include <cstdint>

namespace cls_pred::native {

enum class average_divisor {
  valid_cells,    ///< no padding: the cells inside the input
  whole_window,   ///< no window reaches past the padding: kernel cells every time
  padded_input,   ///< otherwise: pad the input with zeros, then count the valid cells
};

/// Per axis: the padding before the input and the padding after it that the windows need
/// (caffe::pool_axis::end_pad).
average_divisor caffe_average_divisor(std::int64_t pad_h, std::int64_t end_pad_h, std::int64_t pad_w,
                                      std::int64_t end_pad_w);

}  // namespace cls_pred::native
