/*
 * Computes crop rectangles from the options, then cuts them out of the image. crop validates the
 * options of the chosen type and collects boxes; crop_size does this for the size that "center"
 * and "multi" share. A single loop at the end turns the boxes into crops, so both lists have the
 * same order and length. Bad options throw before any pixel is touched.
 */
#include "cls_pred/prediction/crop_image.h"

#include <algorithm>
#include <cmath>

#include <fmt/format.h>
#include <opencv2/core.hpp>

#include "cls_pred/errors.h"

namespace cls_pred::crop_image {

namespace {

// Marks crop_w, crop_h and crop_r as absent; other values below 1 are taken as given and rejected.
constexpr int not_given = -1;
constexpr const char* valid_types = "none, rect, center, multi";

void need_positive(const std::string& type, const char* option, int value) {
  if (value < 1)
    throw error(fmt::format("crop: crop_type \"{}\" needs {} of at least 1 pixel, got {}", type, option, value));
}

/// The crop size of "center" and "multi": crop_w x crop_h, or a square of crop_r percent.
cv::Size crop_size(const cv::Mat& image, const std::string& type, int crop_w, int crop_h, int crop_r) {
  if (crop_r != not_given) {
    if (crop_w != not_given || crop_h != not_given)
      throw error(fmt::format("crop: crop_type \"{}\" takes either crop_w and crop_h or crop_r, not both "
                              "(got crop_w {}, crop_h {}, crop_r {})",
                              type, crop_w, crop_h, crop_r));
    if (crop_r < 1 || crop_r > 100)
      throw error(fmt::format("crop: crop_r {} is not a percentage of the shorter side; give 1 to 100", crop_r));
    // 50 percent of a 640x480 image gives a side of 240. One percent of a 40-pixel side is 0.4 and
    // rounds to 0, hence the check that follows. As crop_r is at most 100, the square always fits.
    const int side = static_cast<int>(std::lround(crop_r * std::min(image.cols, image.rows) / 100.0));
    if (side < 1)
      throw error(fmt::format("crop: crop_r {} gives a 0-pixel square for a {}x{} image", crop_r, image.cols,
                              image.rows));
    return {side, side};
  }
  // If only one of the two is missing, need_positive reports it by name, with -1 as the value it
  // got.
  if (crop_w == not_given && crop_h == not_given)
    throw error(fmt::format("crop: crop_type \"{}\" needs crop_w and crop_h, or crop_r", type));
  need_positive(type, "crop_w", crop_w);
  need_positive(type, "crop_h", crop_h);
  if (crop_w > image.cols || crop_h > image.rows)
    throw error(fmt::format("crop: crop_w {} x crop_h {} does not fit in the {}x{} image", crop_w, crop_h,
                            image.cols, image.rows));
  return {crop_w, crop_h};
}

}  // namespace

crop_result crop(const cv::Mat& image, const std::string& crop_type, int crop_x, int crop_y, int crop_w,
                 int crop_h, int crop_r, int crop_num) {
  // Returns before the image is looked at, so "none" accepts an empty image too.
  if (crop_type == "none") return {};
  if (image.empty() || image.dims != 2) throw error("crop: the image is empty or not two-dimensional");

  std::vector<crop_box> boxes;
  if (crop_type == "rect") {
    if (crop_x < 0 || crop_y < 0)
      throw error(fmt::format("crop: crop_type \"rect\" needs crop_x and crop_y of 0 or more, got {} and {}", crop_x,
                              crop_y));
    need_positive(crop_type, "crop_w", crop_w);
    need_positive(crop_type, "crop_h", crop_h);
    // Subtracting avoids the int overflow that crop_x + crop_w could cause. A crop_x beyond the
    // right edge leaves a negative remainder, which a width of at least 1 exceeds.
    if (crop_w > image.cols - crop_x || crop_h > image.rows - crop_y)
      throw error(fmt::format("crop: the rectangle crop_x {}, crop_y {}, crop_w {}, crop_h {} does not lie in the "
                              "{}x{} image",
                              crop_x, crop_y, crop_w, crop_h, image.cols, image.rows));
    boxes.push_back({{crop_x, crop_y, crop_w, crop_h}});
  } else if (crop_type == "center" || crop_type == "multi") {
    const cv::Size size = crop_size(image, crop_type, crop_w, crop_h, crop_r);
    // Neither is negative, because crop_size returns only sizes that fit. For a 227x227 crop of
    // 640x480 they are 413 and 253, which puts the centre crop at (206, 126).
    const int right = image.cols - size.width, bottom = image.rows - size.height;
    const cv::Rect centre({right / 2, bottom / 2}, size);
    if (crop_type == "center") {
      boxes.push_back({centre});
    } else {
      if (crop_num != 5 && crop_num != 10)
        throw error(fmt::format("crop: crop_type \"multi\" needs crop_num 5 (corners and centre) or 10 (also "
                                "mirrored), got {}",
                                crop_num));
      for (const cv::Point corner : {cv::Point(0, 0), cv::Point(right, 0), cv::Point(0, bottom), cv::Point(right, bottom)})
        boxes.push_back({{corner, size}});
      boxes.push_back({centre});
      // The mirrored boxes repeat the first five in order, so box i + 5 is the mirror of box i.
      // The rectangle is copied into a temporary before push_back can reallocate the vector.
      if (crop_num == 10)
        for (int i = 0; i < 5; ++i) boxes.push_back({boxes[i].rect, true});
    }
  } else {
    throw error(fmt::format("crop: crop_type \"{}\" is unknown; valid types: {}", crop_type, valid_types));
  }

  crop_result result;
  for (const crop_box& box : boxes) {
    if (!box.mirrored) {
      // This crop shares its pixels with `image`, so writing to it changes the caller's image.
      result.crops.push_back(image(box.rect));
      continue;
    }
    cv::Mat mirrored;  // a copy: flipping the view in place would change the caller's image
    cv::flip(image(box.rect), mirrored, 1);
    result.crops.push_back(mirrored);
  }
  // Moved only after the loop, which still reads the boxes.
  result.boxes = std::move(boxes);
  return result;
}

}  // namespace cls_pred::crop_image
