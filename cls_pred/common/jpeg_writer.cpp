/*
 * Writes an image file either straight through libjpeg or, for whatever that path does not take,
 * through OpenCV's codecs. write_image asks jpeg_writes, which looks at the extension and the
 * matrix layout, and write_jpeg then encodes without checking again, so a direct caller must have
 * asked first.
 */
#include "cls_pred/common/jpeg_writer.h"

#include <algorithm>
#include <cctype>
#include <csetjmp>
#include <cstdio>
#include <vector>

#include <jpeglib.h>

#include "cls_pred/common/jpeg_error.h"

#include "cls_pred/common/opencv_codecs.h"

namespace cls_pred {
namespace {


std::string lower_extension(const std::string& path) {
  const auto slash = path.find_last_of('/');
  const auto dot = path.find_last_of('.');
  // A dot before the last slash belongs to a folder: in "out.d/frame" the dot is at 3 and the
  // slash at 5, so there is no extension.
  if (dot == std::string::npos || (slash != std::string::npos && dot < slash)) return {};
  std::string ext = path.substr(dot);
  std::transform(ext.begin(), ext.end(), ext.begin(), [](unsigned char c) { return std::tolower(c); });
  return ext;
}

// Plain C data only between setjmp and longjmp: nothing with a destructor is skipped.
bool compress(std::FILE* file, const cv::Mat& image, int quality) {
  jpeg_compress_struct cinfo;
  jpeg_error_jump err;
  cinfo.err = jpeg_std_error(&err.pub);
  err.pub.error_exit = jpeg_jump_out;
  if (setjmp(err.jump)) {
    jpeg_destroy_compress(&cinfo);
    return false;
  }
  jpeg_create_compress(&cinfo);
  jpeg_stdio_dest(&cinfo, file);
  cinfo.image_width = static_cast<JDIMENSION>(image.cols);
  cinfo.image_height = static_cast<JDIMENSION>(image.rows);
  const int channels = image.channels();
  cinfo.input_components = channels;
  // Set before jpeg_set_defaults, which derives the file's colour space from it. BGRX makes
  // libjpeg skip each pixel's fourth byte.
  cinfo.in_color_space = channels == 3 ? JCS_EXT_BGR : channels == 4 ? JCS_EXT_BGRX : JCS_GRAYSCALE;
  // OpenCV's order: defaults, no restart markers, the quality limited to baseline tables.
  jpeg_set_defaults(&cinfo);
  cinfo.restart_interval = 0;
  jpeg_set_quality(&cinfo, std::clamp(quality, 0, 100), TRUE);
  jpeg_start_compress(&cinfo, TRUE);
  for (int y = 0; y < image.rows; ++y) {
    // Rows are fetched one by one because a matrix cut from a larger one has gaps between them.
    JSAMPROW row = const_cast<JSAMPROW>(image.ptr<unsigned char>(y));
    jpeg_write_scanlines(&cinfo, &row, 1);
  }
  jpeg_finish_compress(&cinfo);
  jpeg_destroy_compress(&cinfo);
  return true;
}

}  // namespace

bool jpeg_writes(const std::string& path, const cv::Mat& image) {
  const std::string ext = lower_extension(path);
  const int channels = image.channels();
  return (ext == ".jpg" || ext == ".jpeg" || ext == ".jpe") && !image.empty() && image.dims == 2 &&
         image.depth() == CV_8U && (channels == 1 || channels == 3 || channels == 4);
}

bool write_jpeg(const std::string& path, const cv::Mat& image, int quality) {
  std::FILE* file = std::fopen(path.c_str(), "wb");
  if (!file) return false;
  const bool ok = compress(file, image, quality);
  // Closed even when compress failed. fclose flushes the last buffered bytes, so a full disk may
  // show only here.
  const bool closed = std::fclose(file) == 0;
  return ok && closed;
}

bool write_image(const std::string& path, const cv::Mat& image, int jpeg_quality) {
  if (jpeg_writes(path, image)) return write_jpeg(path, image, jpeg_quality);
  return image_codecs().imwrite(path, image, {cv::IMWRITE_JPEG_QUALITY, jpeg_quality});
}

}  // namespace cls_pred
