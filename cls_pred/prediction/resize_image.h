#pragma once
/// The image package's resize: a target width and/or height, or else a scale.
#include <opencv2/core.hpp>

namespace cls_pred::resize_image {

struct resize_result {
  cv::Mat image;
  double scale_w = 1.0;  ///< horizontal scale actually applied
  double scale_h = 1.0;  ///< vertical scale actually applied
};

/// Defaults (-1, -1, 1.0) return the image itself.
resize_result resize(const cv::Mat& image, int resize_w, int resize_h, double resize_scale);

}  // namespace cls_pred::resize_image
