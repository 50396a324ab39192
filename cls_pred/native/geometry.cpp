/*
 * Picks the average pooling divisor for both axes together, so with any padding, one axis whose
 * windows overrun it decides for both.
 */
#include "cls_pred/native/geometry.h"

namespace cls_pred::native {

average_divisor caffe_average_divisor(std::int64_t pad_h, std::int64_t end_pad_h, std::int64_t pad_w,
                                      std::int64_t end_pad_w) {
  if (pad_h == 0 && pad_w == 0) return average_divisor::valid_cells;
  if (end_pad_h <= pad_h && end_pad_w <= pad_w) return average_divisor::whole_window;
  return average_divisor::padded_input;
}

}  // namespace cls_pred::native
