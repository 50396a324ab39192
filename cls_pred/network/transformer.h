#pragma once
/// Input transformer of the blob "data": H x W x C image to C x H x W float32, minus an optional
/// per-channel mean. No channel swap, no scale.
#include <array>
#include <optional>
#include <string>

#include <opencv2/core.hpp>

namespace cls_pred {

class transformer {
 public:
  /// `input_shape` of the blob "data", taken right after the network was shaped.
  explicit transformer(std::array<int, 4> input_shape);

  std::array<int, 4> input_shape() const noexcept { return input_shape_; }
  /// Only (2, 0, 1) is supported: H x W x C becomes C x H x W.
  void set_transpose(const std::string& name, std::array<int, 3> order);
  void set_mean(const std::string& name, const cv::Vec3d& mean_val);
  const std::optional<cv::Vec3d>& mean() const noexcept { return mean_; }

  /// 8-bit 3-channel N x N image to a 1 x 3 x N x N float32 blob (element (c, y, x) is
  /// pixel (y, x) channel c minus mean[c]). `name` must be "data".
  cv::Mat preprocess(const std::string& name, const cv::Mat& image) const;

 private:
  std::array<int, 4> input_shape_;
  std::optional<cv::Vec3d> mean_;
};

}  // namespace cls_pred
