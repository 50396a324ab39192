#include "cls_pred/batch/read_image.h"

#include <opencv2/imgcodecs.hpp>

namespace cls_pred {

cv::Mat read_image(const std::string& path) noexcept {
  try {
    return cv::imread(path);
  } catch (...) {  // cv::Exception, or bad_alloc for a header that asks for too much memory
    return {};
  }
}

}  // namespace cls_pred
