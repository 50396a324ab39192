// Caffe's output sizes and average divisor, one axis at a time, against sizes worked by hand.
#include <gtest/gtest.h>

#include "cls_pred/native/geometry.h"

using namespace cls_pred::native;

TEST(native_geometry, pooling_sizes_round_up_and_drop_a_window_starting_in_the_padding) {
  struct row {
    std::int64_t in, kernel, stride, pad;
    bool ceil;
    std::int64_t out, right_pad;
  };
  for (const row& r : std::initializer_list<row>{
           {32, 3, 2, 0, true, 16, 1},    // CIFAR-10: 14.5 rounded up, the last window one past the edge
           {32, 3, 2, 0, false, 15, 0},
           {111, 3, 2, 0, true, 55, 0},   // SqueezeNet's pool1: exact
           {6, 2, 2, 1, true, 4, 1},      // (6 + 2 - 2) / 2 + 1 = 4: starts at 5 < 6 + 1, kept
           {5, 2, 2, 1, true, 3, 0},      // ceil gives 4, whose window would start at 6 >= 5 + 1: dropped
           {7, 7, 1, 0, true, 1, 0},      // global
           {2, 3, 1, 0, true, 0, 0},      // no room
       }) {
    EXPECT_EQ(pool_output(r.in, r.kernel, r.stride, r.pad, r.ceil), r.out) << r.in << " " << r.kernel;
    if (r.out > 0) {
      EXPECT_EQ(pool_right_pad(r.in, r.out, r.kernel, r.stride, r.pad), r.right_pad) << r.in;
    }
  }
  EXPECT_EQ(conv_output(227, 7, 2, 0), 111);
  EXPECT_EQ(conv_output(13, 1, 1, 1), 15);
  EXPECT_EQ(conv_output(12, 3, 1, 2, 2), 12);
  EXPECT_EQ(conv_output(2, 5, 1, 1), 0);
}

TEST(native_geometry, average_divisor_follows_caffes_count_inside_the_padded_input) {
  EXPECT_EQ(caffe_average_divisor(0, 1, 0, 1), average_divisor::valid_cells);
  EXPECT_EQ(caffe_average_divisor(1, 1, 1, 0), average_divisor::whole_window);
  EXPECT_EQ(caffe_average_divisor(1, 2, 1, 1), average_divisor::padded_input);
  EXPECT_EQ(caffe_average_divisor(0, 1, 1, 1), average_divisor::padded_input);  // the unpadded axis overhangs
  // 6 wide, kernel 3, stride 2, pad 1: windows start at -1, 1, 3, 5; the last ends at 8 > 6 + 1.
  EXPECT_EQ(caffe_window_cells(-1, 3, 6, 1), 3);
  EXPECT_EQ(caffe_window_cells(5, 3, 6, 1), 2);
}
