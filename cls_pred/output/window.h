#pragma once
/// OpenCV's windows (highgui, with Qt behind it), kept in the module libcls_pred_window.so and
/// loaded on the first window shown.
#include <string>

#include <opencv2/core.hpp>
#include <opencv2/highgui.hpp>  // the flags only: the code stays in the module

namespace cls_pred {

/// highgui's calls under their names, as _show_img makes them.
class window_system {
 public:
  virtual ~window_system() = default;
  virtual void namedWindow(const std::string& name, int flags) const = 0;
  virtual void resizeWindow(const std::string& name, int width, int height) const = 0;
  virtual void moveWindow(const std::string& name, int x, int y) const = 0;
  virtual void imshow(const std::string& name, const cv::Mat& image) const = 0;
  virtual int waitKey(int delay) const = 0;
  virtual void destroyAllWindows() const = 0;
};

/// The windows, the module loaded on the first call; an error naming the module when it is missing.
const window_system& windows();

}  // namespace cls_pred

#define CLS_PRED_WINDOW_MODULE "libcls_pred_window.so"
#define CLS_PRED_WINDOW_ENTRY "cls_pred_window_system"
