#include "cls_pred/batch/read_image.h"

#include "cls_pred/common/clock.h"
#include "cls_pred/common/opencv_codecs.h"

namespace cls_pred {

cv::Mat read_image(const std::string& path) {
  const opencv_codecs& codecs = image_codecs();  // a missing module is the installation's fault: it throws
  try {
    return codecs.imread(path, cv::IMREAD_COLOR);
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
