#include "cls_pred/decode/image_limits.h"

#include <cctype>
#include <cstdint>
#include <cstdlib>
#include <string>

namespace cls_pred {

namespace {

/// OPENCV_IO_MAX_IMAGE_PIXELS as OpenCV parses it: a whole number, optionally with a K, M or G
/// suffix (KB, MB, GB alike, powers of 1024). Anything else keeps the default.
std::uint64_t max_pixels() {
  constexpr std::uint64_t fallback = std::uint64_t{1} << 30;
  const char* env = std::getenv("OPENCV_IO_MAX_IMAGE_PIXELS");
  if (!env || !*env) return fallback;
  const std::string text = env;
  std::size_t digits = 0;
  while (digits < text.size() && std::isdigit(static_cast<unsigned char>(text[digits]))) ++digits;
  if (digits == 0 || digits > 18) return fallback;
  std::uint64_t n = std::stoull(text.substr(0, digits));
  std::string suffix = text.substr(digits);
  for (char& c : suffix) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  if (suffix == "K" || suffix == "KB") n <<= 10;
  else if (suffix == "M" || suffix == "MB") n <<= 20;
  else if (suffix == "G" || suffix == "GB") n <<= 30;
  else if (!suffix.empty()) return fallback;
  return n;
}

}  // namespace

std::uint64_t max_image_pixels() {
  static const std::uint64_t limit = max_pixels();
  return limit;
}

bool within_image_limits(cv::Size size) {
  const std::uint64_t limit = max_image_pixels();
  constexpr int max_side = 1 << 20;
  if (size.width < 1 || size.height < 1 || size.width > max_side || size.height > max_side) return false;
  return std::uint64_t(size.width) * std::uint64_t(size.height) <= limit;
}

}  // namespace cls_pred
