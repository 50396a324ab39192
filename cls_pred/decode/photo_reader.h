#pragma once
/// Reading a photo file: JPEG through libjpeg-turbo, HEIC/HEIF and AVIF through libheif, any other
/// format through OpenCV's codecs (the module loaded on demand, cls_pred/common/opencv_codecs.h).
#include <cstddef>
#include <functional>
#include <string>

#include <opencv2/core.hpp>

namespace cls_pred {

struct photo {
  cv::Mat image;          ///< BGR, upright; empty when the file cannot be read or decoded
  bool jpeg = false;      ///< read by the JPEG reader, so a DCT scaling could apply
  int denominator = 1;    ///< the DCT scaling it was decoded at
};

/// How a JPEG is scaled while decoding: asked with its upright full size, returns 1, 2, 4 or 8.
/// Empty: decoded in full.
using jpeg_scaling = std::function<int(cv::Size)>;

/// The photo at `path`, the reader chosen by its first bytes as imread does (not by its name);
/// other formats through imread in its default colour mode. A file that cannot be opened or
/// decoded, or OpenCV's refusal (cv::Exception, bad_alloc), is an empty image. Logs nothing, so
/// any thread may call it. Throws only when OpenCV's codecs, needed for another format, cannot be
/// loaded.
/// `reuse` as decode_jpeg takes it (JPEG only).
photo read_photo(const std::string& path, const jpeg_scaling& scaling = {}, cv::Mat reuse = {});

/// The same for a file's bytes in memory (other formats through imdecode).
photo decode_photo(const unsigned char* data, std::size_t size, const jpeg_scaling& scaling = {}, cv::Mat reuse = {});

}  // namespace cls_pred
