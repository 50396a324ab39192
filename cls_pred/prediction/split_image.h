#pragma once
/// The image package's split: equal strips along the longer side, grouped by a sliding window.
#include <vector>

#include <opencv2/core.hpp>

namespace cls_pred::split_image {

struct split_result {
  std::vector<cv::Mat> parts;  ///< views into the image, in order
  std::vector<cv::Rect> rects; ///< where each part lies in the image
};

/// Defaults (1, 1, 0) return the whole image as the only part.
split_result split(const cv::Mat& image, int splits_num, int splits_kernel, int splits_pad);

}  // namespace cls_pred::split_image
