// libcls_pred_window.so: OpenCV's windows for the library (cls_pred/output/window.h).
#include <opencv2/highgui.hpp>

#include "cls_pred/common/loadable_module.h"
#include "cls_pred/output/window.h"

namespace {

// Forwards window calls to OpenCV's HighGUI, which keeps the windows itself and finds them by
// name, so this class needs no state. HighGUI handles its events inside waitKey, so an image given
// to imshow may not appear until waitKey runs.
class gui final : public cls_pred::window_system {
 public:
  void namedWindow(const std::string& name, int flags) const override { cv::namedWindow(name, flags); }
  void resizeWindow(const std::string& name, int width, int height) const override {
    cv::resizeWindow(name, width, height);
  }
  void moveWindow(const std::string& name, int x, int y) const override { cv::moveWindow(name, x, y); }
  void imshow(const std::string& name, const cv::Mat& image) const override { cv::imshow(name, image); }
  int waitKey(int delay) const override { return cv::waitKey(delay); }
  void destroyAllWindows() const override { cv::destroyAllWindows(); }
};

}  // namespace

extern "C" __attribute__((visibility("default"))) const char* cls_pred_module_version() { return CLS_PRED_VERSION; }

// Every call returns the same static object, which stays owned by this module.
extern "C" __attribute__((visibility("default"))) const cls_pred::window_system* cls_pred_window_system() {
  static const gui g;
  return &g;
}
