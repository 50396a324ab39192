#pragma once
/// The batch run's image read.
#include <string>

#include <opencv2/core.hpp>

namespace cls_pred {

/// cv::imread in its default colour mode, with OpenCV's own refusals (an image over the pixel
/// limit OPENCV_IO_MAX_IMAGE_PIXELS, a header it rejects), which it raises, turned into an
/// unusable image as an undecodable file already is: an empty matrix. Logs nothing, so any
/// thread may call it.
cv::Mat read_image(const std::string& path) noexcept;

}  // namespace cls_pred
