/*
 * Turns pictures into flat input vectors and fits a linear classifier whose weight rows are the
 * class means, rescaled to a chosen logit margin. channel_mean supplies what network_input
 * subtracts, and fit_nearest_mean calls logits on its own samples to measure the margins. All
 * inputs must have the same length, because row k starts at k * n.
 */
#include "nearest_mean.h"

#include <algorithm>
#include <limits>
#include <stdexcept>

#include <opencv2/dnn.hpp>
#include <opencv2/imgproc.hpp>

namespace demo {

std::vector<float> network_input(const cv::Mat& bgr, int size, const cv::Scalar& mean) {
  cv::Mat small;
  cv::resize(bgr, small, cv::Size(size, size));
  // The empty size keeps the resized dimensions, and the two false flags leave the channels in B,
  // G, R order and turn cropping off.
  const cv::Mat blob = cv::dnn::blobFromImage(small, 1.0, cv::Size(), mean, false, false);
  return {blob.ptr<float>(), blob.ptr<float>() + blob.total()};
}

cv::Scalar channel_mean(const std::vector<cv::Mat>& images, int size) {
  cv::Scalar sum;
  for (const auto& image : images) {
    cv::Mat small;
    cv::resize(image, small, cv::Size(size, size));
    sum += cv::mean(small);
  }
  // With no images the zero sum is returned, which avoids dividing by zero.
  return images.empty() ? sum : sum / static_cast<double>(images.size());
}

std::vector<double> logits(const linear_classifier& c, const std::vector<float>& input) {
  const std::size_t n = input.size();
  std::vector<double> out(c.bias.size());
  for (std::size_t k = 0; k < out.size(); ++k) {
    double dot = c.bias[k];
    for (std::size_t i = 0; i < n; ++i) dot += static_cast<double>(c.weights[k * n + i]) * input[i];
    out[k] = dot;
  }
  return out;
}

linear_classifier fit_nearest_mean(const std::vector<std::vector<float>>& inputs, const std::vector<int>& labels,
                                   int classes, double min_margin) {
  if (inputs.empty() || inputs.size() != labels.size()) throw std::invalid_argument("fit_nearest_mean: no samples");
  const std::size_t n = inputs.front().size();
  std::vector<double> sums(classes * n, 0.0);
  std::vector<int> counts(classes, 0);
  for (std::size_t s = 0; s < inputs.size(); ++s) {
    // at() throws on a label outside 0 to classes - 1 before the next line uses it as an unchecked
    // offset.
    ++counts.at(labels[s]);
    for (std::size_t i = 0; i < n; ++i) sums[labels[s] * n + i] += inputs[s][i];
  }
  linear_classifier c{std::vector<float>(classes * n), std::vector<float>(classes)};
  for (int k = 0; k < classes; ++k) {
    if (!counts[k]) throw std::invalid_argument("fit_nearest_mean: a class without samples");
    double norm = 0;
    for (std::size_t i = 0; i < n; ++i) {
      const double mu = sums[k * n + i] / counts[k];
      c.weights[k * n + i] = static_cast<float>(mu);
      norm += mu * mu;
    }
    c.bias[k] = static_cast<float>(-norm / 2);
  }

  // Raw logits differ by thousands; scale them so that softmax gives readable confidences.
  double worst = std::numeric_limits<double>::max();
  for (std::size_t s = 0; s < inputs.size(); ++s) {
    auto l = logits(c, inputs[s]);
    const double own = l[labels[s]];
    // The own class is masked so that max_element finds the strongest rival.
    l[labels[s]] = -std::numeric_limits<double>::max();
    worst = std::min(worst, own - *std::max_element(l.begin(), l.end()));
  }
  // A tie is refused too, since no factor can widen a zero margin.
  if (worst <= 0) throw std::runtime_error("fit_nearest_mean: some samples are nearer another class's mean");
  // If the smallest margin is 1500 and 6 is wanted, the factor is 0.004 and a margin of 3000
  // becomes 12. Weights and biases share this positive factor, so the ranking of classes stays the
  // same.
  const double scale = min_margin / worst;
  for (auto& w : c.weights) w = static_cast<float>(w * scale);
  for (auto& b : c.bias) b = static_cast<float>(b * scale);
  return c;
}

}  // namespace demo
