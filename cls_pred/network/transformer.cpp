#include "cls_pred/network/transformer.h"

#include <fmt/format.h>
#include <opencv2/dnn.hpp>

#include "cls_pred/errors.h"

namespace cls_pred {
namespace {

void check_name(const std::string& name) {
  if (name != "data") throw error("the transformer has no input '" + name + "' (its only input is 'data')");
}

}  // namespace

transformer::transformer(std::array<int, 4> input_shape) : input_shape_(input_shape) {
  if (input_shape[0] != 1 || input_shape[1] != 3 || input_shape[2] <= 0 || input_shape[3] <= 0)
    throw error(fmt::format("transformer input shape must be 1 x 3 x H x W, got {} x {} x {} x {}",
                            input_shape[0], input_shape[1], input_shape[2], input_shape[3]));
}

void transformer::set_transpose(const std::string& name, std::array<int, 3> order) {
  check_name(name);
  // Images are H x W x C and the network takes C x H x W: no other layout exists here.
  if (order != std::array<int, 3>{2, 0, 1})
    throw error(fmt::format("transpose order ({}, {}, {}) is not supported; only (2, 0, 1) is",
                            order[0], order[1], order[2]));
}

void transformer::set_mean(const std::string& name, const cv::Vec3d& mean_val) {
  check_name(name);
  mean_ = mean_val;
}

cv::Mat transformer::preprocess(const std::string& name, const cv::Mat& image) const {
  check_name(name);
  const int height = input_shape_[2], width = input_shape_[3];
  if (image.type() != CV_8UC3 || image.rows != height || image.cols != width)
    throw error(fmt::format("preprocess needs an 8-bit 3-channel (CV_8UC3) image of {} x {} pixels (height x "
                            "width), got {} x {} of type {}",
                            height, width, image.rows, image.cols, cv::typeToString(image.type())));
  const cv::Scalar mean = mean_ ? cv::Scalar((*mean_)[0], (*mean_)[1], (*mean_)[2]) : cv::Scalar();
  return cv::dnn::blobFromImage(image, 1.0, cv::Size(), mean, /*swapRB=*/false, /*crop=*/false, CV_32F);
}

}  // namespace cls_pred
