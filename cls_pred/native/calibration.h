#pragma once
/// What calibration learns of a network for its int8 plan: the range of every value over the
/// images it saw, the largest weight of each output channel, and which network it was made for.
#include <cstddef>
#include <map>
#include <string>
#include <vector>

namespace cls_pred::native {

/// The smallest and the largest of a value's elements over every image seen, and the magnitude
/// its int8 steps cover (what is larger saturates).
struct value_range {
  float min = 0, max = 0;
  float clip = 0;
};

struct calibration {
  std::string file;         ///< where it was read from (not stored in it)
  std::string fingerprint;  ///< of the network's definition and weights (network::fingerprint)
  std::string network;      ///< the files it was made from, as messages name them
  std::string method = "max_abs";
  std::size_t images = 0;
  std::map<std::string, value_range> ranges;               ///< by value name (network::value_names)
  std::map<std::string, std::vector<float>> weight_max;    ///< by layer: each output channel's largest |weight|
};

/// The calibration file's text (JSON).
std::string calibration_json(const calibration& c);
/// The calibration in a calibration file's text; an error names `source` and what is wrong.
calibration parse_calibration(const std::string& text, const std::string& source);
/// The calibration file at `path`.
calibration read_calibration(const std::string& path);

/// Ranges gathered image by image: each value's smallest and largest element so far.
class range_recorder {
 public:
  /// `quantile` of |x| per image gives the clip (the largest over the images); 1 keeps the
  /// largest magnitude itself.
  explicit range_recorder(double quantile = 1.0) : quantile_(quantile) {}
  void add(const std::string& name, const float* data, std::size_t count);
  const std::map<std::string, value_range>& ranges() const noexcept { return ranges_; }

 private:
  double quantile_;
  std::map<std::string, value_range> ranges_;
  std::vector<float> magnitudes_;
};

}  // namespace cls_pred::native
