#pragma once
/// Demo pictures: a digit drawn with OpenCV's Hershey font, with jitter in place, size, slant,
/// colours and noise, so that no two pictures are alike.
#include <string>
#include <vector>

#include <opencv2/core.hpp>

namespace demo {

/// Class names of the demo, in network output order.
const std::vector<std::string>& digit_names();

/// One picture of `digit` (0-9), `size` pixels, drawn with `rng`.
cv::Mat draw_digit(int digit, cv::RNG& rng, cv::Size size = {640, 480});

}  // namespace demo
