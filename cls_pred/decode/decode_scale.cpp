#include "cls_pred/decode/decode_scale.h"

#include <algorithm>
#include <cmath>

namespace cls_pred {

std::optional<decode_scale> decode_scale_named(const std::string& text) {
  if (text == "full") return decode_scale::full;
  if (text == "auto") return decode_scale::automatic;
  return std::nullopt;
}

std::string decode_scale_name(decode_scale s) { return s == decode_scale::full ? "full" : "auto"; }

namespace {

constexpr int not_given = -1;

int rounded(double v) { return std::max(1, static_cast<int>(std::lround(v))); }

}  // namespace

std::optional<cv::Size> sampled_size(cv::Size image, const sampling_geometry& g) {
  if (image.width < 1 || image.height < 1 || g.data_size < 1) return std::nullopt;
  // A resize to a target: the pieces are cut from its output, whatever the decoded size.
  if (g.resize_w != not_given && g.resize_h != not_given) return cv::Size(g.resize_w, g.resize_h);
  if (g.resize_w != not_given) return cv::Size(g.resize_w, rounded(double(image.height) * g.resize_w / image.width));
  if (g.resize_h != not_given) return cv::Size(rounded(double(image.width) * g.resize_h / image.height), g.resize_h);

  // Pieces in proportion to the photo (a resize_scale scales them all alike): their sizes as
  // fractions of the photo's sides.
  const bool centred = g.crop_type == "center" || g.crop_type == "multi";
  if (g.splits_pad != 0 || g.crop_type == "rect" || (centred && g.crop_r == not_given)) return std::nullopt;
  if (g.crop_type != "none" && !centred) return std::nullopt;  // unknown: the crop's own error follows
  const int num = std::max(g.splits_num, 1), kernel = std::clamp(g.splits_kernel, 1, num);
  const bool along_width = image.width >= image.height;
  double piece_w = image.width, piece_h = image.height;  // the smallest piece, in the photo's pixels
  (along_width ? piece_w : piece_h) *= double(kernel) / num;
  if (centred) piece_w = piece_h = std::min(piece_w, piece_h) * std::clamp(g.crop_r, 1, 100) / 100.0;
  return cv::Size(static_cast<int>(std::ceil(image.width * double(g.data_size) / piece_w)),
                  static_cast<int>(std::ceil(image.height * double(g.data_size) / piece_h)));
}

int auto_denominator(cv::Size image, const sampling_geometry& g) {
  const auto need = sampled_size(image, g);
  if (!need) return 1;
  for (int d : {8, 4, 2}) {
    const int w = (image.width + d - 1) / d, h = (image.height + d - 1) / d;  // libjpeg's scaled sides
    if (w >= 2 * need->width && h >= 2 * need->height) return d;
  }
  return 1;
}

}  // namespace cls_pred
