// The transformer's one pass from pixels to the network's input gives, bit for bit, what OpenCV's
// blobFromImage followed by a subtraction and convertTo gave: the values every engine saw before,
// so that no verdict or probability moves.
#include <cstring>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <opencv2/dnn.hpp>
#include <opencv2/imgproc.hpp>

#include "cls_pred/errors.h"
#include "cls_pred/network/engine.h"
#include "cls_pred/network/net.h"
#include "cls_pred/network/transformer.h"
#include "fixtures/files.h"
#include "fixtures/tool_process.h"

using namespace cls_pred;

namespace {

struct settings {
  std::string name;
  int channels = 3;
  bool swap = false;
  enum { no_mean, channel_mean, pixel_mean } mean = no_mean;
  double scale = 1.0;
  std::optional<cv::Vec3d> std_values;
};

void PrintTo(const settings& s, std::ostream* os) { *os << s.name; }

settings row(std::string name, int channels = 3, bool swap = false, decltype(settings::mean) mean = settings::no_mean,
             double scale = 1.0, std::optional<cv::Vec3d> std_values = std::nullopt) {
  settings s;
  s.name = std::move(name), s.channels = channels, s.swap = swap, s.mean = mean, s.scale = scale;
  s.std_values = std_values;
  return s;
}

constexpr int height = 7, width = 9;  // not square, not a multiple of a vector's width

cv::Mat pixel_mean_blob(int channels) {
  const int shape[] = {1, channels, height, width};
  cv::Mat m(4, shape, CV_32F);
  cv::RNG rng(7);
  rng.fill(m, cv::RNG::UNIFORM, 0.0, 255.0);
  m.ptr<float>()[3] = 40.0f;  // equal to the pixel there: a zero to scale
  return m;
}

const cv::Vec3d channel_means{104.0, 116.779, 123.68};

transformer configured(const settings& s) {
  transformer t({1, s.channels, height, width});
  if (s.swap) t.set_channel_swap("data", {2, 1, 0});
  if (s.mean == settings::channel_mean) t.set_mean("data", channel_means);
  if (s.mean == settings::pixel_mean) t.set_mean_image("data", pixel_mean_blob(s.channels));
  t.set_input_scale("data", s.scale);
  if (s.std_values) t.set_std("data", *s.std_values);
  return t;
}

/// The steps as OpenCV takes them: blobFromImage (convert, subtract, scale, split), the
/// per-pixel mean subtracted from the blob, then each plane's convertTo by scale / std.
cv::Mat opencv_steps(const settings& s, const cv::Mat& image) {
  cv::Mat planes = image;
  if (s.channels == 1) cv::cvtColor(image, planes, cv::COLOR_BGR2GRAY);
  const bool swap = s.swap && s.channels == 3;
  const bool std_ = s.std_values.has_value();
  cv::Mat blob;
  if (s.mean != settings::pixel_mean) {
    const cv::Scalar mean = s.mean == settings::channel_mean
                                ? cv::Scalar(channel_means[0], channel_means[1], channel_means[2])
                                : cv::Scalar();
    blob = cv::dnn::blobFromImage(planes, std_ ? 1.0 : s.scale, cv::Size(), mean, swap, false, CV_32F);
    if (!std_) return blob;
  } else {
    blob = cv::dnn::blobFromImage(planes, 1.0, cv::Size(), cv::Scalar(), swap, false, CV_32F);
    cv::subtract(blob, pixel_mean_blob(s.channels), blob);
    if (!std_) {
      if (s.scale != 1.0) blob.convertTo(blob, CV_32F, s.scale);
      return blob;
    }
  }
  for (int c = 0; c < blob.size[1]; ++c) {
    cv::Mat plane(blob.size[2], blob.size[3], CV_32F, blob.ptr<float>(0, c));
    plane.convertTo(plane, CV_32F, s.scale / (*s.std_values)[c]);
  }
  return blob;
}

cv::Mat test_image() {
  cv::Mat image(height, width, CV_8UC3);
  cv::RNG rng(3);
  rng.fill(image, cv::RNG::UNIFORM, 0, 256);
  // Pixels equal to the means: their differences are zeros, signed by a negative scale.
  image.at<cv::Vec3b>(0, 0) = {104, 117, 124};
  image.at<cv::Vec3b>(0, 3) = {40, 40, 40};
  image.at<cv::Vec3b>(6, 8) = {0, 255, 0};
  return image;
}

class transformer_one_pass : public ::testing::TestWithParam<settings> {};

TEST_P(transformer_one_pass, gives_opencvs_values_bit_for_bit) {
  const settings& s = GetParam();
  const cv::Mat image = test_image();
  const cv::Mat expected = opencv_steps(s, image);
  const cv::Mat got = configured(s).preprocess("data", image);
  ASSERT_EQ(std::vector<int>(got.size.p, got.size.p + got.dims),
            std::vector<int>(expected.size.p, expected.size.p + expected.dims));
  const std::size_t count = expected.total();
  for (std::size_t i = 0; i < count; ++i) {
    const float e = expected.ptr<float>()[i], g = got.ptr<float>()[i];
    ASSERT_EQ(std::memcmp(&e, &g, sizeof e), 0) << "element " << i << ": " << g << " where OpenCV gives " << e;
  }

  // Into a caller's buffer: the same values, and nothing written past the input's end.
  std::vector<float> buffer(count + 8, -7.0f);
  configured(s).preprocess_into("data", image, buffer.data());
  EXPECT_EQ(std::memcmp(buffer.data(), got.ptr<float>(), count * sizeof(float)), 0);
  for (std::size_t i = count; i < buffer.size(); ++i) EXPECT_EQ(buffer[i], -7.0f);
}

// A view into a larger image (a split part or a crop, not continuous) reads its own pixels.
TEST(transformer_one_pass_view, reads_a_piece_of_a_larger_image_by_its_rows) {
  cv::Mat large(height + 5, width + 6, CV_8UC3);
  cv::RNG(11).fill(large, cv::RNG::UNIFORM, 0, 256);
  const cv::Mat piece = large(cv::Rect(4, 3, width, height));
  ASSERT_FALSE(piece.isContinuous());
  const settings s = row("view", 3, true, settings::channel_mean, 0.017);
  const cv::Mat expected = opencv_steps(s, piece.clone());
  const cv::Mat got = configured(s).preprocess("data", piece);
  EXPECT_EQ(std::memcmp(got.ptr<float>(), expected.ptr<float>(), expected.total() * sizeof(float)), 0);
}

// The network's pass on an image the transformer writes into the engine's own input (native), or
// into a blob (the others): the same output as the blob's pass, image after image.
TEST(transformer_one_pass_network, forward_of_an_image_gives_the_blobs_result_on_every_engine) {
  fixtures::temp_dir d("one_pass_net");
  const auto m = fixtures::tiny_model::write(d.path / "model");
  for (const std::string& engine : engine_names()) {
    SCOPED_TRACE(engine);
    net n(m.prototxt, m.caffemodel, 8, {}, engine);
    transformer t(n.input_shape());
    t.set_channel_swap("data", {2, 1, 0});
    t.set_mean("data", {10.5, 20.0, 30.0});
    t.set_input_scale("data", 0.02);
    for (int k = 0; k < 3; ++k) {
      cv::Mat image(8, 8, CV_8UC3);
      cv::RNG(100 + k).fill(image, cv::RNG::UNIFORM, 0, 256);
      const cv::Mat direct = n.forward(t, image);
      const cv::Mat from_blob = n.forward(t.preprocess("data", image));
      ASSERT_EQ(direct.size(), from_blob.size());
      EXPECT_EQ(std::memcmp(direct.ptr<float>(), from_blob.ptr<float>(), direct.total() * sizeof(float)), 0)
          << "image " << k;
    }
    EXPECT_THROW(n.forward(transformer({1, 3, 9, 9}), cv::Mat(9, 9, CV_8UC3, cv::Scalar(1, 2, 3))), error);
  }
}

const cv::Vec3d torchvision_std{0.229 * 255, 0.224 * 255, 0.225 * 255};

INSTANTIATE_TEST_SUITE_P(
    settings_table, transformer_one_pass,
    ::testing::Values(row("plain"), row("channel_mean", 3, false, settings::channel_mean),
                      row("swap_channel_mean_scale", 3, true, settings::channel_mean, 0.00390625),
                      row("swap_fractional_scale", 3, true, settings::no_mean, 0.017),
                      row("negative_scale_signs_zeros", 3, false, settings::channel_mean, -0.5),
                      row("pixel_mean", 3, false, settings::pixel_mean),
                      row("pixel_mean_swap_scale", 3, true, settings::pixel_mean, 0.3),
                      row("pixel_mean_std", 3, true, settings::pixel_mean, 1.0, torchvision_std),
                      row("torchvision_normalise", 3, true, settings::channel_mean, 1.0, torchvision_std),
                      row("std_and_scale", 3, false, settings::channel_mean, 1.0 / 255, cv::Vec3d{0.5, 2.0, 0.3}),
                      row("std_of_one", 3, false, settings::no_mean, 1.0, cv::Vec3d{1.0, 1.0, 1.0}),
                      row("grey", 1, true, settings::channel_mean, 0.25),
                      row("grey_pixel_mean_std", 1, false, settings::pixel_mean, 2.0, cv::Vec3d{3.0, 1.0, 1.0})),
    [](const ::testing::TestParamInfo<settings>& info) { return info.param.name; });

}  // namespace
