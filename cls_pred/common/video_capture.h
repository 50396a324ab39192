#pragma once
/// OpenCV's video input (videoio, with FFmpeg and GStreamer behind it), kept in the module
/// libcls_pred_video.so and loaded on the first video a run opens.
#include <memory>
#include <string>

#include <opencv2/core.hpp>
#include <opencv2/videoio.hpp>  // the property numbers only: the code stays in the module

namespace cls_pred {

/// One cv::VideoCapture on FFmpeg (OpenCV's choice when FFmpeg is missing); OpenCV's refusals
/// to open a file are a failed open, never an exception.
class video_capture {
 public:
  virtual ~video_capture() = default;
  virtual bool open(const std::string& path) = 0;
  virtual void release() = 0;
  virtual bool grab() = 0;
  virtual bool read(cv::Mat& frame) = 0;
  virtual double get(int property) const = 0;
};

/// A closed capture, the module loaded on the first call; an error naming the module when it is missing.
std::unique_ptr<video_capture> make_video_capture();

}  // namespace cls_pred

/// The module's entry point: returns a new capture, which the caller owns.
#define CLS_PRED_VIDEO_MODULE "libcls_pred_video.so"
#define CLS_PRED_VIDEO_ENTRY "cls_pred_new_video_capture"
