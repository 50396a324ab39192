#pragma once
/// Input transformer of the blob "data": H x W x C image to C x H x W float32, optionally with
/// the planes swapped to R, G, B, minus a per-channel or per-pixel mean, times a scale (Caffe's
/// order) and divided by a per-channel std. Without those settings: no swap, no scale, at most a
/// per-channel mean.
#include <array>
#include <optional>
#include <string>

#include <opencv2/core.hpp>

namespace cls_pred {

class transformer {
 public:
  /// `input_shape` of the blob "data", taken right after the network was shaped: 1 x C x H x W
  /// with C 3 (colour) or 1 (grey).
  explicit transformer(std::array<int, 4> input_shape);

  std::array<int, 4> input_shape() const noexcept { return input_shape_; }
  /// Only (2, 0, 1) is supported: H x W x C becomes C x H x W.
  void set_transpose(const std::string& name, std::array<int, 3> order);
  /// (2, 1, 0) swaps B and R, so plane 0 is red; (0, 1, 2) keeps the image's order. Ignored on a
  /// grey input.
  void set_channel_swap(const std::string& name, std::array<int, 3> order);
  /// One value per channel in the network's order (after the swap); a grey input uses mean_val[0].
  void set_mean(const std::string& name, const cv::Vec3d& mean_val);
  /// A per-pixel mean in place of the per-channel one: a 1 x C x H x W float32 blob of the input shape.
  void set_mean_image(const std::string& name, const cv::Mat& mean_blob);
  /// Multiplies every value after the mean is subtracted.
  void set_input_scale(const std::string& name, double scale);
  /// Divides each channel's values (network order, after the swap) by its own value above 0,
  /// after the mean is subtracted, beside the scale: torchvision's normalisation.
  void set_std(const std::string& name, const cv::Vec3d& std_val);

  const std::optional<cv::Vec3d>& mean() const noexcept { return mean_; }
  const cv::Mat& mean_image() const noexcept { return mean_image_; }
  bool swaps_channels() const noexcept { return swap_; }
  double input_scale() const noexcept { return scale_; }
  const std::optional<cv::Vec3d>& std_values() const noexcept { return std_; }

  /// 8-bit 3-channel N x N image to a 1 x C x N x N float32 blob: element (c, y, x) is
  /// (pixel (y, x) of plane c, after the swap, minus the mean) times the scale, divided by the
  /// channel's std when set (computed as one factor, scale / std, in double). A grey input takes
  /// OpenCV's BGR-to-grey value of the pixel. `name` must be "data".
  cv::Mat preprocess(const std::string& name, const cv::Mat& image) const;
  /// The same values written to `out`, C planes of N x N floats, in one pass over the image: no
  /// float image or blob in between, so an engine's own input buffer can be `out`.
  void preprocess_into(const std::string& name, const cv::Mat& image, float* out) const;

 private:
  std::array<int, 4> input_shape_;
  std::optional<cv::Vec3d> mean_;
  cv::Mat mean_image_;  // empty unless per pixel; shared, read only
  bool swap_ = false;
  double scale_ = 1.0;
  std::optional<cv::Vec3d> std_;
};

}  // namespace cls_pred
