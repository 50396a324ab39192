#pragma once
/// JPEG files written through libjpeg with the settings of OpenCV's encoder, so that the bytes are
/// those of cv::imwrite without loading OpenCV's codecs.
#include <string>

#include <opencv2/core.hpp>

namespace cls_pred {

/// Whether write_jpeg takes `image` for `path`: a name OpenCV writes as JPEG (.jpg, .jpeg, .jpe in
/// any case) and a non-empty 8-bit image of 1, 3 (BGR) or 4 (BGRA) channels.
bool jpeg_writes(const std::string& path, const cv::Mat& image);

/// cv::imwrite(path, image, {IMWRITE_JPEG_QUALITY, quality}) for an image jpeg_writes takes:
/// baseline, 4:2:0, Huffman tables of the standard, the alpha of BGRA dropped. False when the file
/// cannot be opened or written to its end, as cv::imwrite says it (what was written stays, as there).
bool write_jpeg(const std::string& path, const cv::Mat& image, int quality);

/// cv::imwrite with the quality given for JPEG: write_jpeg when it takes the image, else OpenCV's
/// codecs (the module loaded on first use).
bool write_image(const std::string& path, const cv::Mat& image, int jpeg_quality);

}  // namespace cls_pred
