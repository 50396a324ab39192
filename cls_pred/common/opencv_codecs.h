#pragma once
/// OpenCV's image codecs (imgcodecs: PNG, BMP, TIFF, WebP, ... with GDAL, GDCM and OpenEXR behind
/// them), kept in the module libcls_pred_images.so and loaded on the first image that needs them.
#include <string>
#include <vector>

#include <opencv2/core.hpp>
#include <opencv2/imgcodecs.hpp>  // the flags only: the codecs' code stays in the module

namespace cls_pred {

/// cv::imread, cv::imdecode and cv::imwrite, as the module calls them; their exceptions pass through.
class opencv_codecs {
 public:
  virtual ~opencv_codecs() = default;
  virtual cv::Mat imread(const std::string& path, int flags) const = 0;
  virtual cv::Mat imdecode(const cv::Mat& bytes, int flags) const = 0;
  virtual bool imwrite(const std::string& path, const cv::Mat& image, const std::vector<int>& params) const = 0;
};

/// The codecs, the module loaded on the first call; an error naming the module when it is missing.
const opencv_codecs& image_codecs();

}  // namespace cls_pred

/// The module's entry point: returns its one codecs object.
#define CLS_PRED_IMAGES_MODULE "libcls_pred_images.so"
#define CLS_PRED_IMAGES_ENTRY "cls_pred_image_codecs"
