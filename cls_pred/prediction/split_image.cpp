/*
 * Cuts an image into strips along its longer side and returns windows of neighbouring strips as
 * views with their rectangles. The checks come first: the border arithmetic divides by splits_num,
 * and the window loop yields a part only if splits_kernel does not exceed it.
 */
#include "cls_pred/prediction/split_image.h"

#include <algorithm>
#include <cstdint>

#include <fmt/format.h>

#include "cls_pred/errors.h"

namespace cls_pred::split_image {

split_result split(const cv::Mat& image, int splits_num, int splits_kernel, int splits_pad) {
  if (image.empty() || image.dims != 2) throw error("split: the image is empty or not two-dimensional");
  const bool along_width = image.cols >= image.rows;
  const int length = along_width ? image.cols : image.rows;
  const char* side = along_width ? "width" : "height";

  // With no more strips than pixels, every strip is at least 1 pixel long.
  if (splits_num < 1 || splits_num > length)
    throw error(fmt::format("split: splits_num {} is not valid for an image {} of {} pixels; give 1 to {}",
                            splits_num, side, length, length));
  if (splits_kernel < 1 || splits_kernel > splits_num)
    throw error(fmt::format("split: splits_kernel {} is not valid with splits_num {}; give 1 to {}", splits_kernel,
                            splits_num, splits_num));
  if (splits_pad < 0)
    throw error(fmt::format("split: splits_pad {} is negative; give 0 or more pixels", splits_pad));

  // Rounded borders make strips differ by at most one pixel and cover the side exactly.
  const auto border = [&](int i) {
    // Integer rounding with halves up, in 64 bits because the product can exceed int. A length of
    // 10 in 3 strips has borders 0, 3, 7 and 10.
    return static_cast<int>((2 * std::int64_t{i} * length + splits_num) / (2 * std::int64_t{splits_num}));
  };
  split_result result;
  for (int k = 0; k + splits_kernel <= splits_num; ++k) {
    const int begin = std::max(0, border(k) - splits_pad);
    // Added in 64 bits so that a huge splits_pad cannot overflow. With those borders, kernel 2 and
    // pad 1, the parts span 0 to 8 and 2 to 10.
    const int end = static_cast<int>(std::min<std::int64_t>(length, std::int64_t{border(k + splits_kernel)} + splits_pad));
    const cv::Rect rect = along_width ? cv::Rect(begin, 0, end - begin, image.rows)
                                      : cv::Rect(0, begin, image.cols, end - begin);
    result.parts.push_back(image(rect));
    result.rects.push_back(rect);
  }
  return result;
}

}  // namespace cls_pred::split_image
