#pragma once
/// HEIC/HEIF and AVIF through libheif: the primary image, its rotation, mirroring and crop applied.
/// libheif (with its HEVC and AV1 decoders) lives in the module libcls_pred_heif.so, loaded on
/// the first such file.
#include <cstddef>
#include <cstdint>

#include <opencv2/core.hpp>

namespace cls_pred {

/// Whether `data` starts as an ISO base media file of the HEIF family: an "ftyp" box whose major
/// or a compatible brand is one of HEIF's (heic, heix, hevc, hevx, heim, heis, hevm, hevs, mif1,
/// msf1, avif, avis), supported by libheif or not.
bool is_heif(const unsigned char* data, std::size_t size);

/// The primary image of the HEIF or AVIF file in `data` as 8-bit BGR (alpha dropped), upright as
/// the file's transforms say. Empty when libheif cannot read it (a broken file, a codec without a
/// decoder) or it exceeds within_image_limits. Thread-safe; writes nothing to stderr. Throws only
/// when the module cannot be loaded.
cv::Mat decode_heif(const unsigned char* data, std::size_t size);

/// What the module offers: libheif's decode, the largest image in pixels it may produce given.
class heif_codec {
 public:
  virtual ~heif_codec() = default;
  virtual cv::Mat decode(const unsigned char* data, std::size_t size, std::uint64_t max_pixels) const = 0;
};

}  // namespace cls_pred

#define CLS_PRED_HEIF_MODULE "libcls_pred_heif.so"
#define CLS_PRED_HEIF_ENTRY "cls_pred_heif_codec"
