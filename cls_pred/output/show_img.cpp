// The inspection window "Example": the image at its own size at (600, 20), until a key.
#include <iostream>

#include "cls_pred/cls_pred.h"
#include "cls_pred/output/display.h"
#include "cls_pred/output/window.h"

namespace cls_pred {

void cls_pred::_show_img(const cv::Mat& im_inp, std::optional<std::string> msg) {
  if (msg) std::cout << "show image: " << *msg << std::endl;
  if (im_inp.empty() || im_inp.dims < 2) throw error("_show_img: the image is empty; nothing to show");
  const int h = im_inp.rows, w = im_inp.cols;

  require_display();
  const std::string window = "Example";
  const window_system& gui = windows();
  gui.namedWindow(window, cv::WINDOW_NORMAL);
  gui.resizeWindow(window, w, h);
  gui.moveWindow(window, 600, 20);
  gui.imshow(window, im_inp);
  const int k = gui.waitKey(0);
  if (k == 27) gui.destroyAllWindows();
}

}  // namespace cls_pred
