// libcls_pred_images.so: OpenCV's image codecs for the library (cls_pred/common/opencv_codecs.h).
#include <opencv2/imgcodecs.hpp>

#include "cls_pred/common/loadable_module.h"
#include "cls_pred/common/opencv_codecs.h"

namespace {

// Passes image reading, decoding and writing straight to OpenCV, with results and exceptions
// reaching the caller unchanged. The class holds no state, so one shared instance serves all
// callers.
class codecs final : public cls_pred::opencv_codecs {
 public:
  cv::Mat imread(const std::string& path, int flags) const override { return cv::imread(path, flags); }
  cv::Mat imdecode(const cv::Mat& bytes, int flags) const override { return cv::imdecode(bytes, flags); }
  bool imwrite(const std::string& path, const cv::Mat& image, const std::vector<int>& params) const override {
    return cv::imwrite(path, image, params);
  }
};

}  // namespace

extern "C" __attribute__((visibility("default"))) const char* cls_pred_module_version() { return CLS_PRED_VERSION; }

// The object is built on the first call and lives in static storage, so callers must not delete
// it.
extern "C" __attribute__((visibility("default"))) const cls_pred::opencv_codecs* cls_pred_image_codecs() {
  static const codecs c;
  return &c;
}
