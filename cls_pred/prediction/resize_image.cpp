/*
 * Works out an output size from a target width, a target height or a scale, then resamples the
 * image to it. Targets are checked first, and each derived side goes through side, so cv::resize
 * gets only sides of at least 1 pixel. The scale is looked at, and checked, only when both targets
 * are -1.
 */
#include "cls_pred/prediction/resize_image.h"

#include <cmath>
#include <limits>
#include <string>

#include <fmt/format.h>
#include <opencv2/imgproc.hpp>

#include "cls_pred/errors.h"

namespace cls_pred::resize_image {

namespace {

constexpr int not_given = -1;

void check_target(const char* option, int value) {
  if (value != not_given && value < 1)
    throw error(fmt::format("resize: {} {} is not a size; give a width/height of at least 1 pixel, or -1 for none",
                            option, value));
}

/// Rounds a computed side, refusing results that are not a usable image side.
int side(double exact, const char* option, const std::string& value, const char* side_name,
         const cv::Size& input) {
  const double rounded = std::round(exact);
  // Negated so that NaN is refused too. A side of 0.4 rounds to 0 and fails here, while 0.5 rounds
  // to 1 and passes.
  if (!(rounded >= 1.0))
    throw error(fmt::format("resize: {} {} gives a {} of 0 pixels for a {}x{} image", option, value, side_name,
                            input.width, input.height));
  // Must come before the cast, as converting a double beyond int's range is undefined.
  if (rounded > std::numeric_limits<int>::max())
    throw error(fmt::format("resize: {} {} gives a {} too large for an image", option, value, side_name));
  return static_cast<int>(rounded);
}

}  // namespace

resize_result resize(const cv::Mat& image, int resize_w, int resize_h, double resize_scale) {
  if (image.empty() || image.dims != 2) throw error("resize: the image is empty or not two-dimensional");
  check_target("resize_w", resize_w);
  check_target("resize_h", resize_h);
  const cv::Size in = image.size();

  cv::Size out;
  if (resize_w != not_given && resize_h != not_given) {
    out = {resize_w, resize_h};
  } else if (resize_w != not_given) {
    // The product is taken in double, so it cannot overflow int. A 640x480 image with resize_w 320
    // gets the height 480 * 320 / 640 = 240.
    out = {resize_w, side(double(in.height) * resize_w / in.width, "resize_w", std::to_string(resize_w), "height", in)};
  } else if (resize_h != not_given) {
    out = {side(double(in.width) * resize_h / in.height, "resize_h", std::to_string(resize_h), "width", in), resize_h};
  } else {
    if (!(resize_scale > 0.0) || !std::isfinite(resize_scale))
      throw error(fmt::format("resize: resize_scale {} is not a scale; give a number above 0 (1.0 keeps the size)",
                              resize_scale));
    const std::string text = fmt::format("{}", resize_scale);
    out = {side(in.width * resize_scale, "resize_scale", text, "width", in),
           side(in.height * resize_scale, "resize_scale", text, "height", in)};
  }

  // Also taken when a computed size rounds back to the input: 100x100 at scale 1.001 stays 100x100
  // and reports 1.0, not 1.001.
  if (out == in) return {image, 1.0, 1.0};
  // Area averaging avoids aliasing when shrinking; it only blurs when enlarging.
  const bool grows = out.width > in.width || out.height > in.height;
  resize_result result;
  cv::resize(image, result.image, out, 0, 0, grows ? cv::INTER_LINEAR : cv::INTER_AREA);
  // Taken from the rounded size, so it can differ from resize_scale: a width of 5 at 0.5 becomes
  // 3, which gives 0.6.
  result.scale_w = double(out.width) / in.width;
  result.scale_h = double(out.height) / in.height;
  return result;
}

}  // namespace cls_pred::resize_image
