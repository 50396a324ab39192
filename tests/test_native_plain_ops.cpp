// The operators the native engine computes itself, against Caffe's definitions.
#include <gtest/gtest.h>

#include <vector>

#include "cls_pred/native/plain_ops.h"

using namespace cls_pred::native;

TEST(native_plain_ops, argmax_gives_caffes_indices_and_values) {
  struct argmax_case {
    const char* name;
    argmax_shape shape;
    std::vector<float> in, want;
  };
  // Two samples of 2 x 3 values (channels 2, inner 3 when by axis).
  const std::vector<float> two = {0.1f, 0.7f, 0.2f, 0.9f, 0.7f, 0.3f,  //
                                  5, 4, 3, 2, 1, 0};
  // With values, the indices of a sample come first, then their values: 0.7 stands at 1 and 4, so
  // the top 2 are 3, 4, 0.9, 0.7. Along an axis the output goes rank by rank: the largest of each
  // position (5, 4, 3), then the second largest (2, 1, 0.3).
  const std::vector<argmax_case> cases = {
      {"each sample's largest", {2, 6, 1, 1, false, false}, two, {3, 0}},
      {"top 2 with their values, equal values the higher index first", {2, 6, 1, 2, true, false}, two,
       {3, 4, 0.9f, 0.7f, 0, 1, 5, 4}},
      {"along an axis: the index per position", {2, 2, 3, 1, false, true}, two, {1, 1, 1, 0, 0, 0}},
      {"along an axis, top 2 values", {1, 4, 3, 2, true, true}, two, {5, 4, 3, 2, 1, 0.3f}},
      {"all equal: the last index first", {1, 3, 1, 3, false, false}, {1, 1, 1}, {2, 1, 0}},
  };
  for (const auto& c : cases) {
    // The -1 lies in no expected result, so a place argmax leaves unwritten shows.
    std::vector<float> out(c.want.size(), -1);
    argmax(c.in.data(), out.data(), c.shape);
    EXPECT_EQ(out, c.want) << c.name;
  }
}

TEST(native_plain_ops, softmax_sums_to_one_along_the_channels) {
  // The exponential of 1000 overflows a float, so a direct quotient could not give the 1 expected
  // for the second channel.
  const std::vector<float> in = {1, 2, 3, 1000, 1000, 1000};  // 2 channels x 3 positions
  std::vector<float> out(6);
  softmax(in.data(), out.data(), 1, 2, 3);
  for (int i = 0; i < 3; ++i) EXPECT_NEAR(out[i] + out[3 + i], 1.0f, 1e-6);
  EXPECT_NEAR(out[3], 1.0f, 1e-6);
  EXPECT_NEAR(out[0], 0.0f, 1e-6);
}
