#pragma once
/// The image package's resize: a target width and/or height, or else a scale.
#include <opencv2/core.hpp>

namespace cls_pred::resize_image {

struct resize_result {
  cv::Mat image;
  double scale_w = 1.0;  ///< output width / input width, as actually applied
  double scale_h = 1.0;  ///< output height / input height, as actually applied
};

/// `resize_w` and `resize_h` are target sides in pixels, -1 for none. Both given: exactly that
/// size. One given: the other side follows the aspect ratio. Neither: both sides times
/// `resize_scale` (> 0). Sides are rounded to the nearest pixel. INTER_AREA when no side grows,
/// INTER_LINEAR otherwise. An unchanged size returns the image itself (no copy), scales 1.0.
/// Throws cls_pred::error naming the option for a 0 or other negative side, a non-positive
/// scale, or a result with a side under one pixel.
resize_result resize(const cv::Mat& image, int resize_w, int resize_h, double resize_scale);

}  // namespace cls_pred::resize_image
