#pragma once
/// How large a JPEG is decoded: whole ("full", today's pixels) or at the smallest DCT scaling
/// that still leaves every later step twice the pixels it samples ("auto").
#include <optional>
#include <string>

#include <opencv2/core.hpp>

namespace cls_pred {

/// The setting's name, through set_arg, the model configuration's "input" or --decode_scale.
inline constexpr const char* decode_scale_field = "decode_scale";

enum class decode_scale { full, automatic };

/// "full" or "auto"; nullopt for any other text.
std::optional<decode_scale> decode_scale_named(const std::string& text);
/// The setting's text: "full" or "auto".
std::string decode_scale_name(decode_scale s);

/// The image package's settings that decide what the steps after the read sample from a photo:
/// its resize (targets, else a scale), its split and its crops, each piece then taken to
/// data_size x data_size.
struct sampling_geometry {
  int resize_w = -1, resize_h = -1;
  double resize_scale = 1.0;
  int splits_num = 1, splits_kernel = 1, splits_pad = 0;
  std::string crop_type = "none";
  int crop_w = -1, crop_h = -1, crop_r = -1;
  int data_size = 0;
};

/// The size at which a photo of `image` pixels (upright) holds exactly as much detail as the later
/// steps use: one pixel per pixel they sample. A resize to a target size samples that size; else
/// each piece, taken to data_size on both sides, samples its share of the photo. nullopt where a
/// piece is placed in pixels of the full photo (a "rect" crop, a crop_w x crop_h crop, a split pad,
/// without a resize target): a smaller decode would move it.
std::optional<cv::Size> sampled_size(cv::Size image, const sampling_geometry& g);

/// The DCT scaling denominator (8, 4, 2, or 1 for none) for a JPEG of `image` pixels (upright):
/// the largest that leaves the decoded photo, ceil(side / d), at least twice sampled_size on
/// both sides. 1 when nothing can be said of the later steps (sampled_size nullopt).
int auto_denominator(cv::Size image, const sampling_geometry& g);

}  // namespace cls_pred
