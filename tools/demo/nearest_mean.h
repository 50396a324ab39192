#pragma once
/// A nearest-class-mean classifier in closed form, as one InnerProduct layer:
/// logit_k = s * (x . mu_k - |mu_k|^2 / 2), so the largest logit is the nearest class mean mu_k
/// (|x - mu_k|^2 = |x|^2 - 2 x . mu_k + |mu_k|^2, and |x|^2 is the same for every k).
#include <vector>

#include <opencv2/core.hpp>

namespace demo {

struct linear_classifier {
  std::vector<float> weights;  ///< classes rows of the input's C x H x W values
  std::vector<float> bias;     ///< one per class
};

/// The network input of an image as the predictor builds it: resized to size x size (bilinear),
/// per-channel `mean` subtracted, planes B, G, R; flattened to C x H x W.
std::vector<float> network_input(const cv::Mat& bgr, int size, const cv::Scalar& mean);

/// Per-channel mean of the images at the network's input size.
cv::Scalar channel_mean(const std::vector<cv::Mat>& images, int size);

/// Class means of `inputs` (each a network_input) by `labels`, scaled so that the image closest
/// to a wrong class still gets `min_margin` more logit for its own class than for any other.
linear_classifier fit_nearest_mean(const std::vector<std::vector<float>>& inputs, const std::vector<int>& labels,
                                   int classes, double min_margin);

/// The logits the classifier gives `input`.
std::vector<double> logits(const linear_classifier& c, const std::vector<float>& input);

}  // namespace demo
