// Drives _show_img in a process of its own for test_show_img: Qt keeps process-wide state,
// and a test must be able to watch the window from outside.
// Shows a green 640x480 image with a message, then a blue one without; reports each return
// on stdout and waits for stdin to close before it ends.
#include <iostream>
#include <string>

#include "cls_pred/cls_pred.h"

int main() {
  cls_pred::cls_pred p(std::make_shared<cls_pred::static_model_config>(std::vector<std::string>{"a"},
                                                                       cls_pred::threshold_map{}),
                       std::vector<std::string>{});
  try {
    p._show_img(cv::Mat(480, 640, CV_8UC3, cv::Scalar(0, 200, 0)), std::string("first"));
    std::cout << "returned first" << std::endl;
    p._show_img(cv::Mat(480, 640, CV_8UC3, cv::Scalar(200, 0, 0)));
    std::cout << "returned second" << std::endl;
  } catch (const std::exception& e) {
    std::cout << "error: " << e.what() << std::endl;
    return 1;
  }
  for (std::string line; std::getline(std::cin, line);) {
  }
  return 0;
}
