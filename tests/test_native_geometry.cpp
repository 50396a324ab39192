// Caffe's average divisor as the kernels must take it, per case of padding and overhang.
#include <gtest/gtest.h>

#include "cls_pred/caffe/shapes.h"
#include "cls_pred/native/geometry.h"

using namespace cls_pred::native;

TEST(native_geometry, average_divisor_follows_caffes_count_inside_the_padded_input) {
  // CIFAR-10's 32 -> 16 (kernel 3, stride 2, no pad): the last window one past the edge.
  EXPECT_EQ(caffe_average_divisor(0, cls_pred::caffe::caffe_pool_axis(32, 3, 2, 0, true).end_pad, 0, 1),
            average_divisor::valid_cells);
  // 5 wide, kernel 3, stride 2, pad 1: windows -1, 1, 3 end at 6 = 5 + 1: all inside the padding.
  EXPECT_EQ(caffe_average_divisor(1, cls_pred::caffe::caffe_pool_axis(5, 3, 2, 1, true).end_pad, 1, 0),
            average_divisor::whole_window);
  // 6 wide: windows -1, 1, 3, 5; the last ends at 8 > 6 + 1.
  EXPECT_EQ(caffe_average_divisor(1, cls_pred::caffe::caffe_pool_axis(6, 3, 2, 1, true).end_pad, 1, 1),
            average_divisor::padded_input);
  // An unpadded axis that overhangs beside a padded one.
  EXPECT_EQ(caffe_average_divisor(0, 1, 1, 1), average_divisor::padded_input);
}
