#include "cls_pred/decode/exif_orientation.h"

#include <cstdint>

namespace cls_pred {

namespace {

/// The TIFF block after the 6 bytes of "Exif\0\0", read in its byte order; every read past the
/// end throws, as OpenCV's reader does.
struct tiff_block {
  const unsigned char* data;
  std::size_t size;
  bool little;

  struct outside {};
  std::uint32_t u16(std::size_t at) const {
    if (at + 1 >= size) throw outside{};
    return little ? data[at] | data[at + 1] << 8 : data[at] << 8 | data[at + 1];
  }
  std::uint32_t u32(std::size_t at) const {
    if (at + 3 >= size) throw outside{};
    return little ? u16(at) | u16(at + 2) << 16 : u16(at) << 16 | u16(at + 2);
  }
  /// A text field's bounds check (image description, make, model: the tags before orientation).
  void check_text(std::size_t entry) const {
    const std::size_t length = u32(entry + 4);
    const std::size_t start = length > 4 ? u32(entry + 8) : 8;
    if (start > size || start + length > size) throw outside{};
  }
};

constexpr std::uint32_t orientation_tag = 0x0112;

}  // namespace

int exif_orientation(const unsigned char* app1, std::size_t size) {
  constexpr std::size_t tiff_start = 6;  // "Exif\0\0"
  if (!app1 || size <= tiff_start) return 1;
  tiff_block t{app1 + tiff_start, size - tiff_start, false};
  // OpenCV takes "II" as little-endian and anything else as big-endian.
  t.little = t.size > 1 && t.data[0] == t.data[1] && t.data[0] == 'I';
  try {
    if (t.u16(2) != 0x2a) return 1;
    std::size_t at = t.u32(4);
    const std::size_t entries = t.u16(at);
    at += 2;
    for (std::size_t i = 0; i < entries; ++i, at += 12) {
      const std::uint32_t tag = t.u16(at);
      if (tag == orientation_tag) return static_cast<int>(t.u16(at + 8));
      if (tag == 0x010e || tag == 0x010f || tag == 0x0110) t.check_text(at);
    }
  } catch (const tiff_block::outside&) {
  }
  return 1;
}

bool orientation_swaps_sides(int orientation) { return orientation >= 5 && orientation <= 8; }

void apply_orientation(int orientation, cv::Mat& image) {
  switch (orientation) {
    case 2: cv::flip(image, image, 1); break;
    case 3: cv::flip(image, image, -1); break;
    case 4: cv::flip(image, image, 0); break;
    case 5: cv::transpose(image, image); break;
    case 6: cv::transpose(image, image); cv::flip(image, image, 1); break;
    case 7: cv::transpose(image, image); cv::flip(image, image, -1); break;
    case 8: cv::transpose(image, image); cv::flip(image, image, 0); break;
    default: break;
  }
}

}  // namespace cls_pred
