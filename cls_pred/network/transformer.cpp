#include "cls_pred/network/transformer.h"

#include <cmath>

#include <fmt/format.h>
#include <opencv2/dnn.hpp>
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
  check_name(name);
  const int height = input_shape_[2], width = input_shape_[3];
  if (image.type() != CV_8UC3 || image.rows != height || image.cols != width)
    throw error(fmt::format("preprocess needs an 8-bit 3-channel (CV_8UC3) image of {} x {} pixels (height x "
                            "width), got {} x {} of type {}",
                            height, width, image.rows, image.cols, cv::typeToString(image.type())));
  const bool grey = input_shape_[1] == 1;
  cv::Mat grey_image;
  if (grey) cv::cvtColor(image, grey_image, cv::COLOR_BGR2GRAY);
  const cv::Mat& planes = grey ? grey_image : image;
  const bool swap = swap_ && !grey;
  cv::Mat blob;
  if (mean_image_.empty()) {
    // blobFromImage subtracts first and scales after, and takes the mean in its output's order.
    const cv::Scalar mean = mean_ ? cv::Scalar((*mean_)[0], (*mean_)[1], (*mean_)[2]) : cv::Scalar();
    blob = cv::dnn::blobFromImage(planes, std_ ? 1.0 : scale_, cv::Size(), mean, swap, /*crop=*/false, CV_32F);
    if (!std_) return blob;
  } else {
    blob = cv::dnn::blobFromImage(planes, 1.0, cv::Size(), cv::Scalar(), swap, /*crop=*/false, CV_32F);
    cv::subtract(blob, mean_image_, blob);
    if (!std_) {
      if (scale_ != 1.0) blob.convertTo(blob, CV_32F, scale_);
      return blob;
    }
  }
  for (int c = 0; c < blob.size[1]; ++c) {
    cv::Mat plane(blob.size[2], blob.size[3], CV_32F, blob.ptr<float>(0, c));
    plane.convertTo(plane, CV_32F, scale_ / (*std_)[c]);
  }
  return blob;
}

}  // namespace cls_pred
