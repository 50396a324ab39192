#include "cls_pred/network/transformer.h"

#include <cmath>

#include <fmt/format.h>
#include <opencv2/imgproc.hpp>

#include "cls_pred/errors.h"

namespace cls_pred {
namespace {

void check_name(const std::string& name) {
  if (name != "data") throw error("the transformer has no input '" + name + "' (its only input is 'data')");
}

}  // namespace

transformer::transformer(std::array<int, 4> input_shape) : input_shape_(input_shape) {
  if (input_shape[0] != 1 || (input_shape[1] != 3 && input_shape[1] != 1) || input_shape[2] <= 0 || input_shape[3] <= 0)
    throw error(fmt::format("transformer input shape must be 1 x 3 x H x W or 1 x 1 x H x W, got {} x {} x {} x {}",
                            input_shape[0], input_shape[1], input_shape[2], input_shape[3]));
}

void transformer::set_transpose(const std::string& name, std::array<int, 3> order) {
  check_name(name);
  // Images are H x W x C and the network takes C x H x W: no other layout exists here.
  if (order != std::array<int, 3>{2, 0, 1})
    throw error(fmt::format("transpose order ({}, {}, {}) is not supported; only (2, 0, 1) is",
                            order[0], order[1], order[2]));
}

void transformer::set_channel_swap(const std::string& name, std::array<int, 3> order) {
  check_name(name);
  if (order == std::array<int, 3>{2, 1, 0}) swap_ = true;
  else if (order == std::array<int, 3>{0, 1, 2}) swap_ = false;
  else
    throw error(fmt::format("channel swap ({}, {}, {}) is not supported; only (2, 1, 0) and (0, 1, 2) are",
                            order[0], order[1], order[2]));
}

void transformer::set_mean(const std::string& name, const cv::Vec3d& mean_val) {
  check_name(name);
  mean_ = mean_val;
  mean_image_ = cv::Mat();
}

void transformer::set_mean_image(const std::string& name, const cv::Mat& mean_blob) {
  check_name(name);
  const auto& s = input_shape_;
  if (mean_blob.type() != CV_32F || mean_blob.dims != 4 || mean_blob.size[0] != 1 || mean_blob.size[1] != s[1] ||
      mean_blob.size[2] != s[2] || mean_blob.size[3] != s[3])
    throw error(fmt::format("a per-pixel mean must be a 1 x {} x {} x {} float32 blob", s[1], s[2], s[3]));
  // Assigning a cv::Mat shares its buffer, so a caller that later writes to mean_blob changes this
  // mean too.
  mean_image_ = mean_blob;
  mean_.reset();
}

void transformer::set_input_scale(const std::string& name, double scale) {
  check_name(name);
  scale_ = scale;
}

void transformer::set_std(const std::string& name, const cv::Vec3d& std_val) {
  check_name(name);
  for (int c = 0; c < 3; ++c)
    if (!(std_val[c] > 0) || !std::isfinite(std_val[c]))
      throw error(fmt::format("a std value must be a number above 0, got {}", std_val[c]));
  std_ = std_val;
}

cv::Mat transformer::preprocess(const std::string& name, const cv::Mat& image) const {
  const int shape[] = {1, input_shape_[1], input_shape_[2], input_shape_[3]};
  cv::Mat blob(4, shape, CV_32F);
  preprocess_into(name, image, blob.ptr<float>());
  return blob;
}

namespace {

/// One plane: out[i] = (pixel[i * step] - mean) * factor, in float as OpenCV's blobFromImage and
/// convertTo compute it (convertTo's "+ 0" included: it turns a product of -0 into +0). `mean`
/// is one value or, with `pixel_mean`, a plane of its own.
template <bool pixel_mean>
void plane_values(const cv::Mat& image, int channel, int step, const float* mean, float factor, float* out) {
  const int width = image.cols;
  for (int y = 0; y < image.rows; ++y) {
    const uchar* in = image.ptr<uchar>(y) + channel;
    const float* m = pixel_mean ? mean + static_cast<std::size_t>(y) * width : mean;
    float* o = out + static_cast<std::size_t>(y) * width;
    for (int x = 0; x < width; ++x) o[x] = (static_cast<float>(in[x * step]) - m[pixel_mean ? x : 0]) * factor + 0.0f;
  }
}

}  // namespace

void transformer::preprocess_into(const std::string& name, const cv::Mat& image, float* out) const {
  check_name(name);
  const int height = input_shape_[2], width = input_shape_[3];
  if (image.type() != CV_8UC3 || image.rows != height || image.cols != width)
    throw error(fmt::format("preprocess needs an 8-bit 3-channel (CV_8UC3) image of {} x {} pixels (height x "
                            "width), got {} x {} of type {}",
                            height, width, image.rows, image.cols, cv::typeToString(image.type())));
  const bool grey = input_shape_[1] == 1;
  cv::Mat grey_image;
  if (grey) cv::cvtColor(image, grey_image, cv::COLOR_BGR2GRAY);
  const cv::Mat& pixels = grey ? grey_image : image;
  const int channels = input_shape_[1];
  const std::size_t plane = static_cast<std::size_t>(height) * width;
  for (int c = 0; c < channels; ++c) {
    // Plane c of the network is the image's channel 2 - c when swapped; mean and std are in the
    // network's order. The factor is one float, scale / std, as convertTo takes it.
    const int source = swap_ && !grey ? 2 - c : c;
    const float factor = static_cast<float>(std_ ? scale_ / (*std_)[c] : scale_);
    float* o = out + c * plane;
    if (!mean_image_.empty()) {
      plane_values<true>(pixels, source, channels, mean_image_.ptr<float>(0, c), factor, o);
    } else {
      const float mean = mean_ ? static_cast<float>((*mean_)[c]) : 0.0f;
      plane_values<false>(pixels, source, channels, &mean, factor, o);
    }
  }
}

}  // namespace cls_pred
