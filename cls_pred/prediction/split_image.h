#pragma once
/// The image package's split: equal strips along the longer side, grouped by a sliding window.
#include <vector>

#include <opencv2/core.hpp>

namespace cls_pred::split_image {

struct split_result {
  std::vector<cv::Mat> parts;  ///< views into the image, in order
  std::vector<cv::Rect> rects; ///< where each part lies in the image
};

/// Cuts the longer side (the width when both are equal) into `splits_num` strips with borders
/// at round(i * side / splits_num); part k covers strips k .. k + `splits_kernel` - 1, widened by
/// `splits_pad` pixels at both ends along that side and clipped to the image, so there are
/// splits_num - splits_kernel + 1 parts. The other side is always whole. Defaults (1, 1, 0)
/// give the whole image as the only part. Throws cls_pred::error naming the option at fault.
split_result split(const cv::Mat& image, int splits_num, int splits_kernel, int splits_pad);

}  // namespace cls_pred::split_image
