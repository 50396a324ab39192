#pragma once
/// The image package as pred_img calls it: resize, split and crop through replaceable entry
/// points, so a host (the Python module, a test) can put its own operation in their place.
#include <functional>
#include <string>

#include "cls_pred/prediction/crop_image.h"
#include "cls_pred/prediction/resize_image.h"
#include "cls_pred/prediction/split_image.h"

namespace cls_pred {

struct image_package {
  std::function<resize_image::resize_result(const cv::Mat&, int, int, double)> resize = resize_image::resize;
  std::function<split_image::split_result(const cv::Mat&, int, int, int)> split = split_image::split;
  std::function<crop_image::crop_result(const cv::Mat&, const std::string&, int, int, int, int, int, int)> crop =
      crop_image::crop;
};

/// The process-wide package that pred_img uses; starts with the library's own operations.
image_package& image_ops();

}  // namespace cls_pred
