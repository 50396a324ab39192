/*
 * Looks up the video module's factory once, then calls it for each new capture, which the returned
 * pointer owns.
 */
#include "cls_pred/common/video_capture.h"

#include "cls_pred/common/loadable_module.h"

namespace cls_pred {

std::unique_ptr<video_capture> make_video_capture() {
  static const auto make = reinterpret_cast<video_capture* (*)()>(
      module_entry(CLS_PRED_VIDEO_MODULE, CLS_PRED_VIDEO_ENTRY, "reading video frames through OpenCV"));
  return std::unique_ptr<video_capture>(make());
}

}  // namespace cls_pred
