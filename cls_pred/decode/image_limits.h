#pragma once
/// The largest image a reader decodes: OpenCV's own limits, so that every format is refused alike.
#include <cstdint>

#include <opencv2/core.hpp>

namespace cls_pred {

/// Whether an image of `size` may be decoded: both sides at least 1 and at most 2^20, and at most
/// OPENCV_IO_MAX_IMAGE_PIXELS pixels (2^30 by default; read once, as OpenCV does).
bool within_image_limits(cv::Size size);

/// OPENCV_IO_MAX_IMAGE_PIXELS, or 2^30 without it.
std::uint64_t max_image_pixels();

}  // namespace cls_pred
