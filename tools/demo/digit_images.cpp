/*
 * Draws a synthetic digit picture in layers: tinted paper, a roughly centred glyph, a slight
 * rotation, then Gaussian noise. The caller's generator supplies the variation and each call
 * advances it, so a picture depends on those drawn before it.
 */
#include "digit_images.h"

#include <opencv2/imgproc.hpp>

namespace demo {

const std::vector<std::string>& digit_names() {
  static const std::vector<std::string> names = {"zero", "one", "two",   "three", "four",
                                                 "five", "six", "seven", "eight", "nine"};
  return names;
}

cv::Mat draw_digit(int digit, cv::RNG& rng, cv::Size size) {
  // Paper and ink vary in brightness and tint, but stay paper and ink.
  auto tinted = [&](int level) {
    // The upper bound of an integer uniform is excluded, so offsets run from -12 to 12: paper
    // stays within 193 to 251, ink within 13 to 71.
    return cv::Scalar(level + rng.uniform(-12, 13), level + rng.uniform(-12, 13), level + rng.uniform(-12, 13));
  };
  cv::Mat image(size, CV_8UC3, tinted(rng.uniform(205, 240)));

  const std::string text = std::to_string(digit);
  const double scale = size.height / 40.0 * rng.uniform(0.9, 1.05);
  const int thickness = static_cast<int>(scale * rng.uniform(2.0, 3.2));
  int baseline = 0;
  const cv::Size extent = cv::getTextSize(text, cv::FONT_HERSHEY_SIMPLEX, scale, thickness, &baseline);
  // putText takes the bottom-left corner of the text, so half the text height is added to the
  // vertical centre.
  const cv::Point origin((size.width - extent.width) / 2 + rng.uniform(-size.width / 32, size.width / 32),
                         (size.height + extent.height) / 2 + rng.uniform(-size.height / 32, size.height / 32));
  cv::putText(image, text, origin, cv::FONT_HERSHEY_SIMPLEX, scale, tinted(rng.uniform(25, 60)), thickness,
              cv::LINE_AA);

  // A slight rotation, then sensor-like noise.
  const cv::Mat turn = cv::getRotationMatrix2D(cv::Point2f(size.width / 2.0f, size.height / 2.0f),
                                               rng.uniform(-6.0, 6.0), 1.0);
  cv::warpAffine(image, image, turn, size, cv::INTER_LINEAR, cv::BORDER_REPLICATE);
  // Signed 16-bit values keep negative noise; converting back to 8 bits saturates at 0 and 255.
  cv::Mat noise(size, CV_16SC3);
  rng.fill(noise, cv::RNG::NORMAL, 0, 8);
  cv::Mat noisy;
  image.convertTo(noisy, CV_16SC3);
  noisy += noise;
  noisy.convertTo(image, CV_8UC3);
  return image;
}

}  // namespace demo
