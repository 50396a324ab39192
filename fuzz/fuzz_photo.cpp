// The photo readers (JPEG through libjpeg-turbo with its EXIF block, HEIC/AVIF through libheif)
// on arbitrary bytes: an 8-bit BGR image or an empty one; nothing else. The first byte picks the
// DCT scaling a JPEG is asked for, so the scaled paths are reached too.
#include <cstddef>
#include <cstdint>

#include "cls_pred/decode/heif_reader.h"
#include "cls_pred/decode/jpeg_reader.h"
#include "cls_pred/decode/photo_reader.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 1) return 0;
  const int denominator = 1 << (data[0] & 3);
  ++data, --size;
  // Other formats are OpenCV's own, fuzzed through pred_img's target.
  if (!cls_pred::is_jpeg(data, size) && !cls_pred::is_heif(data, size)) return 0;
  const cls_pred::photo p = cls_pred::decode_photo(data, size, [&](cv::Size) { return denominator; });
  if (!p.image.empty() && (p.image.type() != CV_8UC3 || p.image.dims != 2 || p.image.rows < 1 || p.image.cols < 1))
    __builtin_trap();
  return 0;
}
