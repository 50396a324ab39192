// JPEG files written through libjpeg without OpenCV's codecs: the bytes of cv::imwrite at the same
// quality, for the images the library writes (marked images at 50, thumbnails at 85) and the rest.
#include <filesystem>

#include <gtest/gtest.h>
#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>

#include "cls_pred/common/jpeg_writer.h"
#include "fixtures/files.h"
#include "fixtures/shared_models.h"
#include "fixtures/test_name.h"

namespace fs = std::filesystem;
using fixtures::slurp;
using fixtures::temp_dir;

namespace {

// The upper bound of cv::randu is exclusive, so 256 lets the bytes take the full range 0 to 255.
cv::Mat noise(int rows, int cols, int type) {
  cv::Mat m(rows, cols, type);
  cv::randu(m, 0, 256);
  return m;
}

// Smooth colours with an edge: the transform's rounding and the chroma halving both show.
cv::Mat gradient(int rows, int cols) {
  // Integer division keeps both ramps just under 255: in a row of 160 columns the last value of
  // the first channel is 159 * 255 / 160 = 253. The third channel steps from 30 to 220 at the
  // middle column.
  cv::Mat m(rows, cols, CV_8UC3);
  for (int y = 0; y < rows; ++y)
    for (int x = 0; x < cols; ++x)
      m.at<cv::Vec3b>(y, x) = {static_cast<uchar>(x * 255 / cols), static_cast<uchar>(y * 255 / rows),
                               static_cast<uchar>(x < cols / 2 ? 30 : 220)};
  return m;
}

struct jpeg_case {
  std::string name;
  cv::Mat image;
  int quality;
};

std::vector<jpeg_case> cases() {
  // A region of this image serves as the last case. Its rows hold 101 * 3 = 303 bytes but lie 900
  // bytes apart, so a writer that took the pixels as one run would go wrong. The region's header
  // shares ownership of the pixels, which therefore outlive this local.
  cv::Mat wide = gradient(40, 300);
  return {
      {"bgr_gradient_q50", gradient(120, 160), 50},
      {"bgr_noise_odd_size_q85", noise(37, 53, CV_8UC3), 85},
      {"one_pixel_q50", noise(1, 1, CV_8UC3), 50},
      {"gray_q50", noise(31, 17, CV_8UC1), 50},
      {"bgra_q85", noise(24, 40, CV_8UC4), 85},
      {"quality_0", gradient(64, 64), 0},
      {"quality_100", gradient(64, 64), 100},
      {"quality_over_100_clamped", gradient(16, 16), 120},
      {"not_continuous_region", wide(cv::Rect(7, 3, 101, 29)), 50},
  };
}

class jpeg_writer : public testing::TestWithParam<jpeg_case> {};

// Both files are made from the same pixels at the same quality, by write_jpeg and by OpenCV, and
// then compared as whole byte strings.
TEST_P(jpeg_writer, writes_the_bytes_of_imwrite) {
  temp_dir t("jpeg");
  const auto& c = GetParam();
  const std::string ours = (t.path / "ours.jpg").string(), theirs = (t.path / "theirs.jpg").string();
  // The name and image must be ones the writer accepts, or the comparison would cover a case it
  // does not claim.
  ASSERT_TRUE(cls_pred::jpeg_writes(ours, c.image));
  ASSERT_TRUE(cls_pred::write_jpeg(ours, c.image, c.quality));
  ASSERT_TRUE(cv::imwrite(theirs, c.image, {cv::IMWRITE_JPEG_QUALITY, c.quality}));
  const std::string a = slurp(ours), b = slurp(theirs);
  // Two empty strings would compare equal, so emptiness is ruled out first.
  ASSERT_FALSE(a.empty());
  // Comparing inside EXPECT_TRUE keeps a failure from printing two binary files; the sizes are
  // reported instead.
  EXPECT_TRUE(a == b) << c.name << ": " << a.size() << " bytes against imwrite's " << b.size();
}

INSTANTIATE_TEST_SUITE_P(cases, jpeg_writer, testing::ValuesIn(cases()), fixtures::by_name);

TEST(jpeg_writer_photos, real_photos_at_the_qualities_the_library_writes) {
  std::string reason;
  if (!fixtures::have_shared(&reason)) GTEST_SKIP() << reason;
  temp_dir t("jpeg_photos");
  int compared = 0;
  for (const auto& entry : fs::directory_iterator(fixtures::shared_images("imagenet_sample"))) {
    // Six photos bound the running time. Directory order is unspecified, so which six are taken
    // may differ between machines.
    if (compared == 6) break;
    const cv::Mat photo = cv::imread(entry.path().string());
    // cv::imread returns an empty image for what it cannot decode; such entries are passed over
    // and not counted.
    if (photo.empty()) continue;
    for (const int quality : {50, 85}) {
      const std::string ours = (t.path / "ours.jpg").string(), theirs = (t.path / "theirs.jpg").string();
      ASSERT_TRUE(cls_pred::write_jpeg(ours, photo, quality));
      ASSERT_TRUE(cv::imwrite(theirs, photo, {cv::IMWRITE_JPEG_QUALITY, quality}));
      EXPECT_TRUE(slurp(ours) == slurp(theirs)) << entry.path() << " at quality " << quality;
    }
    ++compared;
  }
  // Guards against a folder with too few readable images, where the loop would otherwise pass
  // having compared little or nothing.
  EXPECT_EQ(compared, 6);
}

TEST(jpeg_writer_choice, takes_jpeg_names_and_8_bit_images_only) {
  const cv::Mat bgr = noise(4, 4, CV_8UC3);
  for (const char* name : {"a.jpg", "a.JPG", "d/a.jpeg", "a.Jpe"}) EXPECT_TRUE(cls_pred::jpeg_writes(name, bgr)) << name;
  // Only the extension of the last path component counts: "a.jpg/b" ends in a component without
  // one, and "jpg" has no dot.
  for (const char* name : {"a.png", "a", "a.jpg/b", "a.jpgx", "jpg"}) EXPECT_FALSE(cls_pred::jpeg_writes(name, bgr)) << name;
  EXPECT_FALSE(cls_pred::jpeg_writes("a.jpg", cv::Mat()));
  EXPECT_FALSE(cls_pred::jpeg_writes("a.jpg", cv::Mat(4, 4, CV_16UC3, cv::Scalar::all(1))));
  EXPECT_FALSE(cls_pred::jpeg_writes("a.jpg", cv::Mat(4, 4, CV_8UC2, cv::Scalar::all(1))));
}

TEST(jpeg_writer_choice, a_file_that_cannot_be_written_is_false) {
  temp_dir t("jpeg_fail");
  // The folder "missing" is never created, so the file cannot be opened.
  EXPECT_FALSE(cls_pred::write_jpeg((t.path / "missing" / "a.jpg").string(), noise(4, 4, CV_8UC3), 50));
  // A disk that fills mid-file: libjpeg's writes or the close fail.
  if (fs::exists("/dev/full")) {
    // Writes to this device fail for want of space although opening it succeeds, which reaches the
    // error path after the open.
    EXPECT_FALSE(cls_pred::write_jpeg("/dev/full", noise(64, 64, CV_8UC3), 50));
  }
}

TEST(jpeg_writer_choice, other_formats_go_through_opencv) {
  temp_dir t("jpeg_other");
  const cv::Mat image = noise(9, 7, CV_8UC3);
  const std::string png = (t.path / "a.png").string();
  ASSERT_TRUE(cls_pred::write_image(png, image, 50));
  // PNG is lossless, so the pixels must come back exactly, whatever the quality argument.
  // IMREAD_UNCHANGED keeps the decoder from converting them.
  const cv::Mat back = cv::imread(png, cv::IMREAD_UNCHANGED);
  // cv::norm throws on images of different sizes, so the size is asserted first.
  ASSERT_EQ(back.size(), image.size());
  EXPECT_EQ(cv::norm(back, image, cv::NORM_INF), 0);
}

}  // namespace
