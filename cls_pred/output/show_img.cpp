// The inspection window "Example": the image at its own size at (600, 20), until a key.
#include <iostream>

#include <opencv2/highgui.hpp>

#include "cls_pred/cls_pred.h"
#include "cls_pred/output/display.h"

namespace cls_pred {

void cls_pred::_show_img(const cv::Mat& im_inp, std::optional<std::string> msg) {
  if (msg) std::cout << "show image: " << *msg << std::endl;
  if (im_inp.empty() || im_inp.dims < 2) throw error("_show_img: the image is empty; nothing to show");
  const int h = im_inp.rows, w = im_inp.cols;

  require_display();
  const std::string window = "Example";
  cv::namedWindow(window, cv::WINDOW_NORMAL);
  cv::resizeWindow(window, w, h);
  cv::moveWindow(window, 600, 20);
  cv::imshow(window, im_inp);
  const int k = cv::waitKey(0);
  if (k == 27) cv::destroyAllWindows();
}

}  // namespace cls_pred
