#include "cls_pred/decode/photo_reader.h"

#include <climits>
#include <filesystem>
#include <fstream>
#include <utility>
#include <vector>

#include "cls_pred/common/opencv_codecs.h"
#include "cls_pred/decode/heif_reader.h"
#include "cls_pred/decode/jpeg_reader.h"

namespace cls_pred {

namespace {

/// A file's opening bytes, then (on request) the rest, read through one open stream: a FIFO or a
/// device can be read only once.
struct opened_file {
  std::ifstream in;
  std::vector<unsigned char> bytes;

  explicit opened_file(const std::string& path) : in(path, std::ios::binary) {
    if (!in) return;
    bytes.resize(32);
    in.read(reinterpret_cast<char*>(bytes.data()), std::streamsize(bytes.size()));
    bytes.resize(static_cast<std::size_t>(in.gcount()));
  }
  bool read_rest() {
    if (!in.good()) return !in.bad();  // the whole file is in already
    std::vector<char> chunk(1 << 16);
    while (in) {
      in.read(chunk.data(), std::streamsize(chunk.size()));
      bytes.insert(bytes.end(), chunk.begin(), chunk.begin() + in.gcount());
    }
    return !in.bad();
  }
};

/// JPEG or HEIF from memory; `known` false for another format.
photo decode_known(const unsigned char* data, std::size_t size, const jpeg_scaling& scaling, bool& known,
                   cv::Mat reuse) {
  photo p;
  known = true;
  if (is_jpeg(data, size)) {
    jpeg_picture j = decode_jpeg(data, size, scaling, std::move(reuse));
    if (j.for_opencv) {
      known = false;
      return p;
    }
    p.image = std::move(j.image);
    p.jpeg = true;
    p.denominator = j.denominator;
  } else if (is_heif(data, size)) {
    p.image = decode_heif(data, size);
  } else {
    known = false;
  }
  return p;
}

}  // namespace

photo read_photo(const std::string& path, const jpeg_scaling& scaling, cv::Mat reuse) {
  try {
    opened_file file(path);
    // Nothing to read (a folder, an empty or unreadable file): no decoder would find an image.
    if (file.bytes.empty()) return {};
    const bool ours = is_jpeg(file.bytes.data(), file.bytes.size()) || is_heif(file.bytes.data(), file.bytes.size());
    std::error_code ec;
    // A FIFO or a device can be read only once: what was read goes to the decoders.
    if (ours || !std::filesystem::is_regular_file(path, ec)) {
      if (!file.read_rest()) return {};
      return decode_photo(file.bytes.data(), file.bytes.size(), scaling, std::move(reuse));
    }
  } catch (const std::bad_alloc&) {  // the file's bytes
    return {};
  }
  const opencv_codecs& codecs = image_codecs();  // a missing module is the installation's fault: it throws
  photo p;
  try {
    p.image = codecs.imread(path, cv::IMREAD_COLOR);
  } catch (...) {  // cv::Exception, or bad_alloc for a header that asks for too much memory
  }
  return p;
}

photo decode_photo(const unsigned char* data, std::size_t size, const jpeg_scaling& scaling, cv::Mat reuse) {
  if (size == 0) return {};
  bool known = false;
  try {
    photo p = decode_known(data, size, scaling, known, std::move(reuse));
    if (known) return p;
  } catch (const std::bad_alloc&) {
    return {};
  }
  const opencv_codecs& codecs = image_codecs();
  photo p;
  try {
    const cv::Mat bytes(1, static_cast<int>(std::min<std::size_t>(size, INT_MAX)), CV_8U, const_cast<unsigned char*>(data));
    p.image = codecs.imdecode(bytes, cv::IMREAD_COLOR);
  } catch (...) {
  }
  return p;
}

}  // namespace cls_pred
