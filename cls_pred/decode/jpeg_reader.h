#pragma once
/// JPEG through libjpeg-turbo with imread's settings (ISLOW DCT, fancy upsampling, BGR out, gray
/// and CMYK read as colour, EXIF orientation applied), optionally at a DCT scaling.
#include <cstddef>
#include <functional>

#include <opencv2/core.hpp>

namespace cls_pred {

/// Whether `data` starts as a JPEG does (FF D8 FF), the test OpenCV uses to pick its decoder.
bool is_jpeg(const unsigned char* data, std::size_t size);

struct jpeg_picture {
  cv::Mat image;        ///< BGR, upright; empty when the file cannot be decoded
  int denominator = 1;  ///< the DCT scaling it was decoded at: 1, 2, 4 or 8
  /// A Motion-JPEG frame without Huffman tables, which imread completes with its own: left to it.
  bool for_opencv = false;
};

/// Decodes the JPEG in `data`. `denominator_for` (when given) is asked, with the photo's upright
/// full size, for the scaling to decode at (1, 2, 4 or 8; anything else is 1). With 1 the pixels
/// are imread's (IMREAD_COLOR). A file cut short is decoded with the rest of the picture as
/// libjpeg fills it, as imread does; a fault that stops libjpeg, or a size over
/// within_image_limits, gives an empty image. Thread-safe; writes nothing to stderr.
/// `reuse`, a continuous 8-bit 3-channel image held nowhere else, is decoded into when it has the
/// picture's number of pixels (either way round): its pages are in memory already, where a fresh
/// buffer of a large photo costs the kernel's faults and zeroing.
jpeg_picture decode_jpeg(const unsigned char* data, std::size_t size,
                         const std::function<int(cv::Size)>& denominator_for = {}, cv::Mat reuse = {});

/// OpenCV's conversion of CMYK as libjpeg gives it (Adobe's inverted form) to BGR, one row.
void cmyk_row_to_bgr(const unsigned char* cmyk, unsigned char* bgr, int width);

}  // namespace cls_pred
