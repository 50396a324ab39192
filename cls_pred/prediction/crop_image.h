#pragma once
/// The image package's crop: none, a rectangle, a centre crop, or Caffe's multi-crop.
#include <string>
#include <vector>

#include <opencv2/core.hpp>

namespace cls_pred::crop_image {

struct crop_box {
  cv::Rect rect;
  bool mirrored = false;
};

struct crop_result {
  std::vector<cv::Mat> crops;   ///< may be empty: the caller then uses the whole part
  std::vector<crop_box> boxes;  ///< where each crop comes from
};

/// crop_type "none" with the -1 defaults gives no crops.
crop_result crop(const cv::Mat& image, const std::string& crop_type, int crop_x, int crop_y,
                 int crop_w, int crop_h, int crop_r, int crop_num);

}  // namespace cls_pred::crop_image
