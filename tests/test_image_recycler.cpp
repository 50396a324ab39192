// Decoding into a finished file's buffer: the same pixels as a fresh decode, and never into a
// buffer that another image still holds.
#include <cstring>
#include <vector>

#include <gtest/gtest.h>
#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>

#include "cls_pred/batch/read_image.h"
#include "cls_pred/decode/jpeg_reader.h"

using namespace cls_pred;

namespace {

std::vector<uchar> jpeg_of(int width, int height) {
  cv::Mat image(height, width, CV_8UC3);
  cv::RNG(9).fill(image, cv::RNG::UNIFORM, 0, 256);
  cv::GaussianBlur(image, image, cv::Size(7, 7), 0);  // photo-like, not noise
  std::vector<uchar> bytes;
  cv::imencode(".jpg", image, bytes, {cv::IMWRITE_JPEG_QUALITY, 90});
  return bytes;
}

bool same_pixels(const cv::Mat& a, const cv::Mat& b) {
  return a.size() == b.size() && a.type() == b.type() && cv::norm(a, b, cv::NORM_INF) == 0;
}

TEST(decode_into_reused_buffer, gives_a_fresh_decodes_pixels_in_a_buffer_held_nowhere_else) {
  const std::vector<uchar> bytes = jpeg_of(64, 48);
  const cv::Mat fresh = decode_jpeg(bytes.data(), bytes.size()).image;
  ASSERT_EQ(fresh.size(), cv::Size(64, 48));

  struct buffer_case {
    const char* what;
    cv::Mat buffer;
    bool used;
  };
  for (auto& [what, buffer, used] : std::vector<buffer_case>{
           {"same size", cv::Mat(48, 64, CV_8UC3, cv::Scalar(1, 2, 3)), true},
           {"the other way round", cv::Mat(64, 48, CV_8UC3, cv::Scalar(1, 2, 3)), true},
           {"another pixel count", cv::Mat(48, 63, CV_8UC3, cv::Scalar(1, 2, 3)), false},
           {"another type", cv::Mat(48, 64, CV_8UC4, cv::Scalar(1, 2, 3)), false}}) {
    SCOPED_TRACE(what);
    const uchar* data = buffer.data;
    const cv::Mat got = decode_jpeg(bytes.data(), bytes.size(), {}, std::move(buffer)).image;
    EXPECT_TRUE(same_pixels(got, fresh));
    EXPECT_EQ(got.data == data, used);
  }

  // Held by another image too: decoded elsewhere, the other image unchanged.
  cv::Mat shared(48, 64, CV_8UC3, cv::Scalar(5, 6, 7));
  const cv::Mat other = shared;
  const cv::Mat got = decode_jpeg(bytes.data(), bytes.size(), {}, shared).image;
  EXPECT_TRUE(same_pixels(got, fresh));
  EXPECT_NE(got.data, other.data);
  EXPECT_EQ(cv::norm(other, cv::Mat(48, 64, CV_8UC3, cv::Scalar(5, 6, 7)), cv::NORM_INF), 0);
}

TEST(image_recycler, keeps_large_images_held_nowhere_else_up_to_its_bound) {
  image_recycler r(2);
  const int side = 2048;  // 12 MB in 8-bit BGR, over the smallest kept size
  ASSERT_GE(std::size_t(side) * side * 3, image_recycler::smallest_bytes);
  r.give(cv::Mat(64, 64, CV_8UC3));  // small: a fresh one costs little
  cv::Mat held(side, side, CV_8UC3);
  const cv::Mat holder = held;
  r.give(std::move(held));  // another image holds it
  cv::Mat large(side + 16, side, CV_8UC3);
  r.give(large(cv::Rect(0, 0, side - 8, side)));  // a view: not continuous, and shared
  EXPECT_EQ(r.kept(), 0u);

  cv::Mat a(side, side, CV_8UC3), b(side, side, CV_8UC3), c(side, side, CV_8UC3);
  const uchar* a_data = a.data;
  r.give(std::move(a));
  r.give(std::move(b));
  r.give(std::move(c));  // over the bound: freed
  EXPECT_EQ(r.kept(), 2u);
  EXPECT_FALSE(r.take().empty());
  EXPECT_EQ(r.take().data, a_data);
  EXPECT_TRUE(r.take().empty());
}

}  // namespace
