#pragma once
/// The batch run's image read, and what a file carries from its read to its prediction.
#include <cstddef>
#include <mutex>
#include <string>
#include <vector>

#include <opencv2/core.hpp>

#include "cls_pred/decode/decode_scale.h"
#include "cls_pred/prediction/records.h"
#include "cls_pred/setup/args.h"

namespace cls_pred {

/// How the run reads its photos: the decode scale, and what the later steps sample (for "auto").
struct photo_reading {
  decode_scale scale = decode_scale::full;
  sampling_geometry geometry;
};

/// The reading the options of `a` ask for. "auto" falls back to full decoding when resize, split
/// or crop is a host's own (its geometry is unknown). An invalid decode_scale is an error naming it.
photo_reading photo_reading_of(const args& a);

/// A photo as the run reads it in full (cls_pred/decode/photo_reader.h): JPEG and HEIF/AVIF by
/// our readers, imread's pixels for JPEG, anything else through OpenCV; an unreadable file, or
/// one over OpenCV's pixel limit, gives an empty matrix. Logs nothing, so any thread may call it.
/// Throws only when OpenCV's codecs, needed for another format, cannot be loaded (opencv_codecs.h).
cv::Mat read_image(const std::string& path);

/// One file after its read and its prediction: what the rest of the per-file steps need.
struct file_outcome {
  cv::Mat im_inp;  ///< empty when the file could not be decoded
  double tm_imread = 0;
  pred_record record;
  std::string failure;  ///< a failed row's status when the input itself failed (a video); else empty
  bool jpeg = false;    ///< read as a JPEG, so decode_scale "auto" may read it smaller
  int denominator = 1;  ///< the DCT scaling it was read at
};

/// The decoded images of a run's finished files, kept for the next files' decodes: a fresh
/// buffer of a 12-megapixel photo (36 MB, above malloc's mapping threshold) is new memory each
/// time, and the kernel's faults and zeroing of it took as long as the decode. Only large images
/// that nothing else holds are kept, at most `most` at a time; they go with the run.
/// Thread-safe: workers take, the calling thread gives.
class image_recycler {
 public:
  static constexpr std::size_t smallest_bytes = std::size_t{8} << 20;
  explicit image_recycler(std::size_t most) : most_(most) {}

  /// Keeps `image` when it is large, continuous and held nowhere else, and there is room.
  void give(cv::Mat&& image);
  /// A kept image (empty when none): its buffer to decode into.
  cv::Mat take();
  std::size_t kept() const;

 private:
  std::size_t most_;
  mutable std::mutex mutex_;
  std::vector<cv::Mat> kept_;
};

/// Reads `img_file` as the run does (`reading`: in full, or at auto's DCT scaling), timed. A JPEG
/// may be decoded into `reuse`'s buffer (decode_jpeg).
file_outcome read_image_file(const std::string& img_file, const photo_reading& reading = {}, cv::Mat reuse = {});

/// Whether a photo read in full at `size` is at least 4 times what the later steps sample, so
/// that decode_scale "auto" would read it at a DCT scaling (the run then suggests it once).
bool suggests_auto_scale(cv::Size size, const photo_reading& reading);

}  // namespace cls_pred
