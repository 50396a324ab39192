#pragma once
/// The image package as pred_img calls it: resize, split and crop through replaceable entry
/// points, so a host (the Python module, a test) can put its own operation in their place.
#include <functional>
#include <string>

#include "cls_pred/prediction/crop_image.h"
#include "cls_pred/prediction/resize_image.h"
#include "cls_pred/prediction/split_image.h"

namespace cls_pred {

struct image_package {
  std::function<resize_image::resize_result(const cv::Mat&, int, int, double)> resize = resize_image::resize;
  std::function<split_image::split_result(const cv::Mat&, int, int, int)> split = split_image::split;
  std::function<crop_image::crop_result(const cv::Mat&, const std::string&, int, int, int, int, int, int)> crop =
      crop_image::crop;
  /// For a host whose entry points forward to the library's own operations unless it replaced
  /// them: whether they all forward now. Empty: only the library's own functions count.
  std::function<bool()> forwards_to_own;
};

/// The process-wide package that pred_img uses; starts with the library's own operations.
/// On a thread that called `use_own_image_package(true)` it is the library's own package (a
/// parallel run's workers, which must not call into a host).
image_package& image_ops();
void use_own_image_package(bool on) noexcept;

/// Whether resize, split and crop are the library's own (or forward to them): a replaced one may
/// be a host's code, with its own meaning of the options.
bool own_image_package();

}  // namespace cls_pred
