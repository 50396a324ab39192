// The in-house image package: resize, split and crop.
#include <cmath>
#include <functional>
#include <string>
#include <tuple>
#include <vector>

#include <gtest/gtest.h>

#include "cls_pred/errors.h"
#include "cls_pred/prediction/image_package.h"

using namespace cls_pred;

namespace {

/// Every pixel holds y * 256 + x, so a crop shows where it came from.
cv::Mat coded(int w, int h) {
  // The value is unique per pixel only while both sides stay within 256, since x must fit in the
  // low 8 bits. Row 3, column 40 holds 3 * 256 + 40 = 808, and the largest value, 255 * 256 + 255
  // = 65535, still fits the 16-bit type.
  cv::Mat m(h, w, CV_16UC1);
  for (int y = 0; y < h; ++y)
    for (int x = 0; x < w; ++x) m.at<ushort>(y, x) = static_cast<ushort>(y * 256 + x);
  return m;
}

// Size and type are compared first because cv::norm throws on matrices that differ in either.
// NORM_INF is the largest absolute difference, so 0 means that no element differs at all.
bool same_pixels(const cv::Mat& a, const cv::Mat& b) {
  return a.size() == b.size() && a.type() == b.type() && cv::norm(a, b, cv::NORM_INF) == 0;
}

// Compares the address of the first pixel, not pixel values, so a copy with equal content fails.
// This is how the tests below hold split and crop to returning views into the image.
bool is_view_of(const cv::Mat& part, const cv::Mat& image, const cv::Rect& rect) {
  return part.size() == rect.size() && part.data == image.ptr(rect.y, rect.x);
}

/// Runs `call`, which must throw ::cls_pred::error with every one of `words` in its message.
void expect_error(const std::function<void()>& call, const std::vector<std::string>& words) {
  // Only cls_pred::error is caught. An exception of another type leaves this function and fails
  // the test through gtest.
  try {
    call();
    // Reads words.front(), so callers must pass at least one word.
    ADD_FAILURE() << "no error; expected one naming " << words.front();
  } catch (const error& e) {
    for (const auto& word : words)
      EXPECT_NE(std::string(e.what()).find(word), std::string::npos) << "'" << word << "' not in: " << e.what();
  }
}

// ---- resize ----

TEST(resize_test, unchanged_size_is_the_image_itself) {
  const cv::Mat image(480, 640, CV_8UC3, cv::Scalar(1, 2, 3));
  // A target of -1 means not set. The last two rows also carry scales of 0.5 and 7.0, which must
  // have no effect once a target is given.
  for (const auto& [w, h, scale] :
       std::vector<std::tuple<int, int, double>>{{-1, -1, 1.0}, {640, -1, 1.0}, {-1, 480, 0.5}, {640, 480, 7.0}}) {
    const auto r = resize_image::resize(image, w, h, scale);
    // An equal data pointer shows that the pixels were neither copied nor resampled.
    EXPECT_EQ(r.image.data, image.data) << w << " " << h << " " << scale;
    EXPECT_EQ(r.scale_w, 1.0);
    EXPECT_EQ(r.scale_h, 1.0);
  }
}

TEST(resize_test, targets_and_scale_give_the_size_and_the_applied_scales) {
  struct row {
    int in_w, in_h, resize_w, resize_h;
    double resize_scale;
    int out_w, out_h;
  };
  // With one target the other side follows the aspect ratio: 100x30 at width 50 gives 30 * 50 /
  // 100 = 15 rows.
  for (const row& c : std::vector<row>{
           {640, 480, 320, -1, 1.0, 320, 240},  // width only: aspect kept
           {640, 480, -1, 240, 1.0, 320, 240},  // height only
           {100, 30, 50, -1, 1.0, 50, 15},
           {640, 480, 100, 50, 1.0, 100, 50},   // both: exactly that, aspect not kept
           {640, 480, 320, -1, 0.0, 320, 240},  // a target wins over the (unused, invalid) scale
           {640, 480, -1, -1, 0.5, 320, 240},
           {40, 30, -1, -1, 2.5, 100, 75},
           {101, 51, -1, -1, 0.5, 51, 26},      // 50.5 and 25.5 round up
       }) {
    // cv::Mat takes rows before columns, hence the height first, while resize and cv::Size take
    // the width first.
    const auto r = resize_image::resize(cv::Mat(c.in_h, c.in_w, CV_8UC3, cv::Scalar::all(9)), c.resize_w, c.resize_h,
                                        c.resize_scale);
    SCOPED_TRACE(testing::Message() << c.in_w << "x" << c.in_h << " -> " << c.out_w << "x" << c.out_h);
    EXPECT_EQ(r.image.size(), cv::Size(c.out_w, c.out_h));
    EXPECT_EQ(r.image.type(), CV_8UC3);
    // The reported scales come from the rounded output size, not from the requested scale. For
    // 101x51 at 0.5 they are 51 / 101 = 0.505 and 26 / 51 = 0.510, so the two can differ even when
    // one scale was asked for.
    EXPECT_DOUBLE_EQ(r.scale_w, double(c.out_w) / c.in_w);
    EXPECT_DOUBLE_EQ(r.scale_h, double(c.out_h) / c.in_h);
  }
}

TEST(resize_test, averages_when_shrinking_and_interpolates_when_enlarging) {
  // Averaging takes all four pixels into account: (0 + 0 + 0 + 200) / 4 = 50.
  const cv::Mat row4 = (cv::Mat_<uchar>(1, 4) << 0, 0, 0, 200);
  EXPECT_EQ(resize_image::resize(row4, 1, 1, 1.0).image.at<uchar>(0, 0), 50);  // bilinear would give 0
  const cv::Mat row2 = (cv::Mat_<uchar>(1, 2) << 0, 100);
  // Interpolation works from pixel centres. Output column 1 lies at 1.5 / 2 - 0.5 = 0.25 of the
  // way from 0 to 100, giving 25, and column 2 at 0.75, giving 75. The outer columns fall beyond
  // the input centres and take the edge values.
  EXPECT_TRUE(same_pixels(resize_image::resize(row2, 4, 1, 1.0).image, (cv::Mat_<uchar>(1, 4) << 0, 25, 75, 100)));
}

TEST(resize_test, errors_name_the_option) {
  // The pixels are left unset, which is fine because each row below is refused and no pixel is
  // compared.
  const cv::Mat image(480, 640, CV_8UC3);
  struct row {
    cv::Mat image;
    int resize_w, resize_h;
    double resize_scale;
    std::string option;
  };
  // 0 and -2 are refused as targets although -1 means not set. NaN has a row of its own because a
  // plain "scale <= 0" test is false for it and would let it through.
  for (const row& c : std::vector<row>{
           {image, 0, -1, 1.0, "resize_w"},
           {image, -1, -2, 1.0, "resize_h"},
           {image, -1, -1, 0.0, "resize_scale"},
           {image, -1, -1, -1.0, "resize_scale"},
           {image, -1, -1, std::nan(""), "resize_scale"},
           {image, -1, -1, 0.0001, "resize_scale"},              // 0-pixel sides
           {cv::Mat(10, 1000, CV_8UC1), 10, -1, 1.0, "resize_w"},  // height 0.1
           {cv::Mat(1000, 10, CV_8UC1), -1, 10, 1.0, "resize_h"},  // width 0.1
           {cv::Mat(), -1, -1, 1.0, "empty"},
       })
    expect_error([&] { resize_image::resize(c.image, c.resize_w, c.resize_h, c.resize_scale); }, {c.option});
}

// ---- split ----

TEST(split_test, defaults_give_the_whole_image_as_the_only_part) {
  const cv::Mat image = coded(64, 48);
  const auto r = split_image::split(image, 1, 1, 0);
  ASSERT_EQ(r.parts.size(), 1u);
  EXPECT_EQ(r.rects[0], cv::Rect(0, 0, 64, 48));
  // Even the trivial split hands back a view, so the caller's image must outlive the parts or
  // share their buffer.
  EXPECT_EQ(r.parts[0].data, image.data);
  EXPECT_EQ(r.parts[0].size(), image.size());
}

TEST(split_test, strips_along_the_longer_side_grouped_padded_and_clipped) {
  struct row {
    int w, h, num, kernel, pad;
    std::vector<std::pair<int, int>> spans;  // [begin, end) along the longer side
  };
  // The longer side is cut into num strips, and each part joins kernel neighbouring strips, moving
  // on by one strip, which makes num - kernel + 1 parts. For 100 pixels, 4 strips and kernel 2,
  // the parts are [0, 50), [25, 75) and [50, 100); padding of 3 on both ends, clipped to the
  // image, gives [0, 53), [22, 78) and [47, 100).
  for (const row& c : std::vector<row>{
           {100, 40, 4, 2, 3, {{0, 53}, {22, 78}, {47, 100}}},
           {40, 100, 4, 2, 3, {{0, 53}, {22, 78}, {47, 100}}},  // tall: along the height
           {100, 40, 3, 1, 0, {{0, 33}, {33, 67}, {67, 100}}},  // 33.3 and 66.7 rounded
           {7, 3, 2, 1, 0, {{0, 4}, {4, 7}}},                   // 3.5 rounds up
           {50, 50, 2, 1, 0, {{0, 25}, {25, 50}}},              // square: along the width
           {100, 40, 4, 4, 0, {{0, 100}}},
           {100, 40, 2, 1, 500, {{0, 100}, {0, 100}}},          // padding clipped to the image
           {5, 2, 5, 1, 0, {{0, 1}, {1, 2}, {2, 3}, {3, 4}, {4, 5}}},
       }) {
    SCOPED_TRACE(testing::Message() << c.w << "x" << c.h << " num " << c.num << " kernel " << c.kernel << " pad "
                                    << c.pad);
    const cv::Mat image = coded(c.w, c.h);
    const auto r = split_image::split(image, c.num, c.kernel, c.pad);
    // These two counts are fatal checks because the loop below indexes parts and rects by the
    // expected number of spans.
    ASSERT_EQ(r.parts.size(), c.spans.size());
    ASSERT_EQ(r.rects.size(), c.spans.size());
    for (size_t i = 0; i < c.spans.size(); ++i) {
      const auto [b, e] = c.spans[i];
      // Turns a span into a rectangle that covers the shorter side in full. The >= sends a square
      // image along its width.
      const cv::Rect want = c.w >= c.h ? cv::Rect(b, 0, e - b, c.h) : cv::Rect(0, b, c.w, e - b);
      EXPECT_EQ(r.rects[i], want) << "part " << i;
      // Neighbouring parts may overlap and still share the one buffer, so writing into one part
      // would change the next.
      EXPECT_TRUE(is_view_of(r.parts[i], image, want)) << "part " << i;
    }
  }
}

TEST(split_test, errors_name_the_option_and_what_is_valid) {
  const cv::Mat image = coded(100, 40);
  struct row {
    int num, kernel, pad;
    std::vector<std::string> words;
  };
  // The upper limits depend on the other inputs: splits_num may go up to the length of the longer
  // side, here 100, and splits_kernel up to splits_num, here 4.
  for (const row& c : std::vector<row>{
           {0, 1, 0, {"splits_num", "1 to 100"}},
           {101, 1, 0, {"splits_num", "1 to 100", "width"}},
           {4, 0, 0, {"splits_kernel", "1 to 4"}},
           {4, 5, 0, {"splits_kernel", "1 to 4"}},
           {4, 2, -1, {"splits_pad", "0 or more"}},
       })
    expect_error([&] { split_image::split(image, c.num, c.kernel, c.pad); }, c.words);
  // On a tall image the limit comes from the height, and the message has to say so instead of
  // naming the width.
  expect_error([&] { split_image::split(coded(40, 100), 101, 1, 0); }, {"splits_num", "height", "1 to 100"});
  expect_error([&] { split_image::split(cv::Mat(), 1, 1, 0); }, {"empty"});
}

// ---- crop ----

struct crop_args {
  std::string type;
  // -1 stands for not set. The members keep crop's argument order, so a table row can stop early:
  // {"center", -1, -1, 20, 10} sets w and h and leaves r and num at -1.
  int x = -1, y = -1, w = -1, h = -1, r = -1, num = -1;
};

crop_image::crop_result run_crop(const cv::Mat& image, const crop_args& a) {
  return crop_image::crop(image, a.type, a.x, a.y, a.w, a.h, a.r, a.num);
}

TEST(crop_test, none_gives_no_crops_whatever_else_is_set) {
  // The second row sets w, h and r together, a mix that "center" refuses as "not both". Type
  // "none" must return before such checks.
  for (const crop_args& a : {crop_args{"none"}, crop_args{"none", 1, 2, 3, 4, 5, 10}}) {
    const auto r = run_crop(coded(64, 48), a);
    EXPECT_TRUE(r.crops.empty());
    EXPECT_TRUE(r.boxes.empty());
  }
}

TEST(crop_test, rect_and_center_give_one_view) {
  struct row {
    int w, h;
    crop_args args;
    cv::Rect want;
  };
  // A centred box starts at half of the space left over: (64 - 20) / 2 = 22 and (48 - 10) / 2 =
  // 19. crop_r is a percentage of the shorter side and makes a square: 50 of 48 pixels gives 24,
  // placed at (64 - 24) / 2 = 20 and (48 - 24) / 2 = 12.
  for (const row& c : std::vector<row>{
           {64, 48, {"rect", 10, 5, 20, 15}, {10, 5, 20, 15}},
           {64, 48, {"rect", 0, 0, 64, 48}, {0, 0, 64, 48}},
           {64, 48, {"center", -1, -1, 20, 10}, {22, 19, 20, 10}},
           {65, 48, {"center", 3, 3, 20, 10}, {22, 19, 20, 10}},  // rounded down; crop_x/y unused
           {64, 48, {"center", -1, -1, -1, -1, 50}, {20, 12, 24, 24}},
           {64, 48, {"center", -1, -1, -1, -1, 100}, {8, 0, 48, 48}},
       }) {
    SCOPED_TRACE(c.args.type + " " + std::to_string(c.want.x) + "," + std::to_string(c.want.y));
    const cv::Mat image = coded(c.w, c.h);
    const auto r = run_crop(image, c.args);
    // Fatal, since element 0 of both lists is read next.
    ASSERT_EQ(r.crops.size(), 1u);
    ASSERT_EQ(r.boxes.size(), 1u);
    EXPECT_EQ(r.boxes[0].rect, c.want);
    EXPECT_FALSE(r.boxes[0].mirrored);
    EXPECT_TRUE(is_view_of(r.crops[0], image, c.want));
  }
}

TEST(crop_test, multi_gives_corners_centre_then_their_mirrors) {
  const cv::Mat image = coded(64, 48);
  // A deep copy is needed here. Copying a cv::Mat by assignment shares the pixels, so a changed
  // image would still compare equal to itself.
  const cv::Mat before = image.clone();
  // The order is part of the contract: top left, top right, bottom left, bottom right, then the
  // centre at (64 - 32) / 2 = 16 and (48 - 24) / 2 = 12.
  const std::vector<cv::Rect> five{{0, 0, 32, 24}, {32, 0, 32, 24}, {0, 24, 32, 24}, {32, 24, 32, 24}, {16, 12, 32, 24}};

  const auto r5 = run_crop(image, {"multi", -1, -1, 32, 24, -1, 5});
  ASSERT_EQ(r5.crops.size(), 5u);
  for (size_t i = 0; i < 5; ++i) {
    EXPECT_EQ(r5.boxes[i].rect, five[i]) << i;
    EXPECT_TRUE(is_view_of(r5.crops[i], image, five[i])) << i;
  }

  const auto r10 = run_crop(image, {"multi", -1, -1, 32, 24, -1, 10});
  ASSERT_EQ(r10.crops.size(), 10u);
  for (size_t i = 0; i < 10; ++i) {
    // Crops 5 to 9 repeat the boxes of crops 0 to 4 in the same order, so crop 7 is the mirror of
    // crop 2.
    const cv::Rect box = five[i % 5];
    EXPECT_EQ(r10.boxes[i].rect, box) << i;
    EXPECT_EQ(r10.boxes[i].mirrored, i >= 5) << i;
    const cv::Mat& c = r10.crops[i];
    // The size must be right before the reads below, which index row 3 and the last column without
    // a check of their own in release builds.
    ASSERT_EQ(c.size(), box.size()) << i;
    // Left to right: the crop's first column is the box's last one.
    const int src_x = i >= 5 ? box.x + box.width - 1 : box.x;
    // For crop 5 the box covers columns 0 to 31, so its first column must hold the image's value
    // at row 3, column 31: 3 * 256 + 31 = 799.
    EXPECT_EQ(c.at<ushort>(3, 0), image.at<ushort>(box.y + 3, src_x)) << i;
    EXPECT_EQ(c.at<ushort>(3, box.width - 1), image.at<ushort>(box.y + 3, i >= 5 ? box.x : box.x + box.width - 1));
  }
  // A mirrored crop needs its own buffer, because flipping in place would reverse the pixels that
  // the plain views show.
  EXPECT_NE(r10.crops[5].data, r10.crops[0].data);
  EXPECT_TRUE(same_pixels(image, before));  // mirroring must not touch the caller's image

  const auto square = run_crop(image, {"multi", -1, -1, -1, -1, 50, 5});  // 24-pixel square
  ASSERT_EQ(square.boxes.size(), 5u);
  // The bottom right corner of a 24-pixel square starts at 64 - 24 = 40 and 48 - 24 = 24.
  EXPECT_EQ(square.boxes[3].rect, cv::Rect(40, 24, 24, 24));
  EXPECT_EQ(square.boxes[4].rect, cv::Rect(20, 12, 24, 24));
}

TEST(crop_test, errors_name_the_option_and_what_is_valid) {
  const cv::Mat image = coded(64, 48);
  struct row {
    crop_args args;
    std::vector<std::string> words;
  };
  // Type names are case-sensitive, so "Rect" is refused. A box must end inside the image: 50 + 20
  // = 70 is past the width of 64, and 40 + 9 = 49 is one past the height of 48, the smallest
  // overrun. Such messages must give the values and the image size, not just the option.
  for (const row& c : std::vector<row>{
           {{"bogus"}, {"bogus", "none, rect, center, multi"}},
           {{"Rect", 0, 0, 1, 1}, {"Rect", "none, rect, center, multi"}},
           {{"rect", -1, 0, 10, 10}, {"crop_x"}},
           {{"rect", 0, -1, 10, 10}, {"crop_y"}},
           {{"rect", 0, 0, 0, 10}, {"crop_w"}},
           {{"rect", 0, 0, 10, -1}, {"crop_h"}},
           {{"rect", 50, 0, 20, 10}, {"crop_x 50", "crop_w 20", "64x48"}},
           {{"rect", 0, 40, 10, 9}, {"crop_y 40", "crop_h 9", "64x48"}},
           {{"center"}, {"crop_w", "crop_h", "crop_r"}},
           {{"center", -1, -1, 20}, {"crop_h"}},
           {{"center", -1, -1, 65, 10}, {"crop_w 65", "64x48"}},
           {{"center", -1, -1, 10, 49}, {"crop_h 49", "64x48"}},
           {{"center", -1, -1, -1, -1, 0}, {"crop_r 0", "1 to 100"}},
           {{"center", -1, -1, -1, -1, 101}, {"crop_r 101", "1 to 100"}},
           {{"center", -1, -1, 10, 10, 50}, {"crop_r", "not both"}},
           {{"center", -1, -1, -1, -1, 1}, {"crop_r 1", "0-pixel"}},  // 0.48 pixels
           {{"multi", -1, -1, 32, 24}, {"crop_num", "5", "10"}},
           {{"multi", -1, -1, 32, 24, -1, 3}, {"crop_num", "got 3"}},
           {{"multi", -1, -1, 70, 24, -1, 5}, {"crop_w 70"}},
       }) {
    SCOPED_TRACE(c.args.type);
    expect_error([&] { run_crop(image, c.args); }, c.words);
  }
  // The arguments are valid in themselves, so that the empty image is the only thing to complain
  // about.
  expect_error([&] { run_crop(cv::Mat(), {"center", -1, -1, 1, 1}); }, {"empty"});
}

// Calls the operations through image_ops() without setting anything first. The results checked are
// ones the library's own operations are shown to give above: the same buffer, 4 - 2 + 1 = 3 parts,
// and 10 crops.
TEST(image_package_test, starts_with_the_library_operations) {
  const cv::Mat image = coded(64, 48);
  EXPECT_EQ(image_ops().resize(image, -1, -1, 1.0).image.data, image.data);
  EXPECT_EQ(image_ops().split(image, 4, 2, 3).parts.size(), 3u);
  EXPECT_EQ(image_ops().crop(image, "multi", -1, -1, 32, 24, -1, 10).crops.size(), 10u);
}

}  // namespace
