// libcls_pred_video.so: OpenCV's video input for the library (cls_pred/common/video_capture.h).
#include <opencv2/videoio.hpp>
#include <opencv2/videoio/registry.hpp>

#include "cls_pred/common/loadable_module.h"
#include "cls_pred/common/video_capture.h"

namespace {

// Reads video through one OpenCV capture per object, preferring FFmpeg and otherwise letting
// OpenCV choose a backend. The choice is made once and reused by every open.
int backend() {
  static const int b = cv::videoio_registry::hasBackend(cv::CAP_FFMPEG) ? cv::CAP_FFMPEG : cv::CAP_ANY;
  return b;
}

class capture final : public cls_pred::video_capture {
 public:
  bool open(const std::string& path) override {
    try {
      // An OpenCV exception while opening becomes false, so callers see one kind of failure.
      return cap_.open(path, backend()) && cap_.isOpened();
    } catch (const cv::Exception&) {
      return false;
    }
  }
  void release() override { cap_.release(); }
  bool grab() override { return cap_.grab(); }
  bool read(cv::Mat& frame) override { return cap_.read(frame); }
  double get(int property) const override { return cap_.get(property); }

 private:
  cv::VideoCapture cap_;
};

}  // namespace

extern "C" __attribute__((visibility("default"))) const char* cls_pred_module_version() { return CLS_PRED_VERSION; }

// Each call makes a separate object, since a capture carries its own stream position; the caller
// owns it and must delete it.
extern "C" __attribute__((visibility("default"))) cls_pred::video_capture* cls_pred_new_video_capture() {
  return new capture;
}
