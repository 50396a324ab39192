#pragma once
/// The batch run's image read, and what a file carries from its read to its prediction.
#include <string>

#include <opencv2/core.hpp>

#include "cls_pred/prediction/records.h"

namespace cls_pred {

/// cv::imread in its default colour mode, with OpenCV's own refusals (an image over the pixel
/// limit OPENCV_IO_MAX_IMAGE_PIXELS, a header it rejects), which it raises, turned into an
/// unusable image as an undecodable file already is: an empty matrix. Logs nothing, so any
/// thread may call it. Throws only when OpenCV's codecs cannot be loaded (opencv_codecs.h).
cv::Mat read_image(const std::string& path);

/// One file after its read and its prediction: what the rest of the per-file steps need.
struct file_outcome {
  cv::Mat im_inp;  ///< empty when the file could not be decoded
  double tm_imread = 0;
  pred_record record;
  std::string failure;  ///< a failed row's status when the input itself failed (a video); else empty
};

/// Reads `img_file` as the run does (read_image: imread in its default colour mode), timed.
file_outcome read_image_file(const std::string& img_file);

}  // namespace cls_pred
