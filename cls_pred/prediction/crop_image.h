#pragma once
/// The image package's crop: none, a rectangle, a centre crop, or Caffe's multi-crop.
#include <string>
#include <vector>

#include <opencv2/core.hpp>

namespace cls_pred::crop_image {

struct crop_box {
  cv::Rect rect;          ///< where the crop lies in the image
  bool mirrored = false;  ///< flipped left to right
};

struct crop_result {
  std::vector<cv::Mat> crops;   ///< may be empty: the caller then uses the whole part
  std::vector<crop_box> boxes;  ///< where each crop comes from
};

/// `crop_type`:
/// - "none": no crops; the other options are ignored.
/// - "rect": the rectangle `crop_x`, `crop_y`, `crop_w`, `crop_h`, which must lie in the image.
/// - "center": one centred crop of `crop_w` x `crop_h`, or of a square whose side is `crop_r`
///   percent (1..100) of the image's shorter side.
/// - "multi": Caffe's oversampling with the same size as "center": top-left, top-right,
///   bottom-left, bottom-right and centre (`crop_num` 5), then those five mirrored left to right
///   (`crop_num` 10).
/// Centred positions are rounded down. Options a type does not use are ignored. Mirrored crops
/// are copies; all others are views into the image. Throws cls_pred::error naming the option at
/// fault and what is valid.
crop_result crop(const cv::Mat& image, const std::string& crop_type, int crop_x, int crop_y,
                 int crop_w, int crop_h, int crop_r, int crop_num);

}  // namespace cls_pred::crop_image
