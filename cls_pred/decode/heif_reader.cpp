/*
 * Recognises HEIF-family files by the brands in their leading "ftyp" box and passes their bytes to
 * a codec object obtained from a module at run time.
 */
#include "cls_pred/decode/heif_reader.h"

#include <cstring>

#include "cls_pred/common/loadable_module.h"
#include "cls_pred/decode/image_limits.h"

namespace cls_pred {

namespace {

bool heif_brand(const unsigned char* b) {
  static const char* const brands[] = {"heic", "heix", "hevc", "hevx", "heim", "heis",
                                       "hevm", "hevs", "mif1", "msf1", "avif", "avis"};
  for (const char* brand : brands)
    if (std::memcmp(b, brand, 4) == 0) return true;
  return false;
}

// The first byte is widened before its shift, since 0x80 << 24 would overflow a signed int.
std::uint32_t be32(const unsigned char* p) { return std::uint32_t(p[0]) << 24 | p[1] << 16 | p[2] << 8 | p[3]; }

}  // namespace

bool is_heif(const unsigned char* data, std::size_t size) {
  // Twelve bytes cover the size, "ftyp" and the major brand, so the reads up to there stay in
  // bounds.
  if (size < 12 || std::memcmp(data + 4, "ftyp", 4) != 0) return false;
  // The box: size, "ftyp", major brand, minor version, then compatible brands to its end.
  const std::size_t box = std::min<std::size_t>(be32(data), size);
  if (heif_brand(data + 8)) return true;
  // A box of 24 bytes gives brands at 16 and 20; a stated size below 20 leaves only the major
  // brand.
  for (std::size_t at = 16; at + 4 <= box; at += 4)
    if (heif_brand(data + at)) return true;
  return false;
}

cv::Mat decode_heif(const unsigned char* data, std::size_t size) {
  // Initialised once, even with concurrent first calls; if loading throws, the next call tries
  // again.
  static const heif_codec& codec = *reinterpret_cast<const heif_codec* (*)()>(
      module_entry(CLS_PRED_HEIF_MODULE, CLS_PRED_HEIF_ENTRY, "reading HEIC and AVIF photos through libheif"))();
  return codec.decode(data, size, max_image_pixels());
}

}  // namespace cls_pred
