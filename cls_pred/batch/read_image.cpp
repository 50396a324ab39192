#include "cls_pred/batch/read_image.h"

#include <opencv2/imgcodecs.hpp>

#include "cls_pred/common/clock.h"

namespace cls_pred {

cv::Mat read_image(const std::string& path) noexcept {
  try {
    return cv::imread(path);
  } catch (...) {  // cv::Exception, or bad_alloc for a header that asks for too much memory
    return {};
  }
}

file_outcome read_image_file(const std::string& img_file) {
  file_outcome f;
  {
    scoped_timer timer(f.tm_imread);
    f.im_inp = read_image(img_file);  // OpenCV refusing an image makes it unusable, not an error (read_image.h)
  }
  return f;
}

}  // namespace cls_pred
