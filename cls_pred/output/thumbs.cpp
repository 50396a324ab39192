#include "cls_pred/output/thumbs.h"

#include <algorithm>
#include <cctype>
#include <cmath>
#include <filesystem>
#include <mutex>
#include <optional>
#include <system_error>

#include <fmt/format.h>
#include <opencv2/imgproc.hpp>

#include "cls_pred/common/jpeg_writer.h"
#include "cls_pred/common/paths.h"
#include "cls_pred/decode/photo_reader.h"
#include "cls_pred/errors.h"

namespace cls_pred {
namespace {

// `ending` must be given in lower case, since only the characters of `name` are lowered.
bool ends_with_nocase(const std::string& name, const std::string& ending) {
  if (name.size() < ending.size()) return false;
  return std::equal(ending.begin(), ending.end(), name.end() - ending.size(),
                    [](char e, char c) { return e == std::tolower(static_cast<unsigned char>(c)); });
}

}  // namespace

cv::Size thumb_size(cv::Size size) {
  const int long_side = std::max(size.width, size.height);
  if (long_side <= thumb_long_side) return size;
  // 4000x3000 gives scale 0.04 and so 160x120. A 4000x10 strip would round to a height of 0, which
  // the lower bound raises to 1 because a resize needs a non-empty size.
  const double scale = static_cast<double>(thumb_long_side) / long_side;
  return {std::max(1, static_cast<int>(std::lround(size.width * scale))),
          std::max(1, static_cast<int>(std::lround(size.height * scale)))};
}

cv::Mat make_thumb(const cv::Mat& image) {
  const cv::Size size = thumb_size(image.size());
  // An image that is small enough comes back as a header sharing the caller's pixels, not as a
  // copy.
  if (size == image.size()) return image;
  cv::Mat out;
  cv::resize(image, out, size, 0, 0, cv::INTER_AREA);
  return out;
}

std::string thumb_folder(std::size_t index) { return fmt::format("{:04}", index / thumb_folder_files); }

std::string thumb_name(const std::string& image_name) {
  const std::string name = image_name.substr(std::min(image_name.find_first_not_of('/'), image_name.size()));
  if (ends_with_nocase(name, ".jpg") || ends_with_nocase(name, ".jpeg")) return name;
  return name + ".jpg";
}

std::vector<bool> write_thumbs(const std::string& save_dir, const std::string& img_dir,
                               const std::vector<std::string>& names, std::size_t first_index,
                               const thumb_pictures& pictures) {
  const std::string dir = path_join(save_dir, thumbs_dir_name);
  ensure_dir(dir);
  // Checked up front: a name that would leave its folder is an error, never a path to read or
  // write. An absolute name (from a list of files) is read where it is, its thumbnail kept below thumbs/.
  for (const auto& name : names)
    if (!std::filesystem::path(name).is_absolute()) relative_name(name, "thumbnail: image name");

  for (std::size_t i = 0; i < names.size(); i += thumb_folder_files - (first_index + i) % thumb_folder_files)
    ensure_dir(path_join(dir, thumb_folder(first_index + i)));

  std::vector<char> written(names.size(), 0), pictured(names.size(), 0);
  std::mutex failure_lock;
  std::optional<std::string> failure;  // the first write that failed, reported after all threads end
  const auto save = [&](std::size_t i, const cv::Mat& image) {
    const std::string path = path_join(path_join(dir, thumb_folder(first_index + i)), thumb_name(names[i]));
    if (names[i].find('/') != std::string::npos) ensure_dir(path_split(path).first);
    bool ok = false;
    try {
      ok = write_image(path, make_thumb(image), 85);
    } catch (const cv::Exception&) {
    }
    if (ok) {
      written[i] = 1;
    } else {
      std::lock_guard<std::mutex> hold(failure_lock);
      if (!failure) failure = path;
    }
  };
  if (pictures)
    for (std::size_t i = 0; i < names.size(); ++i)
      if (const auto picture = pictures(i)) {
        pictured[i] = 1;
        if (!picture->empty()) save(i, *picture);
      }
  cv::parallel_for_(cv::Range(0, static_cast<int>(names.size())), [&](const cv::Range& range) {
    for (int i = range.start; i < range.end; ++i) {
      if (pictured[i]) continue;
      const std::string source = std::filesystem::path(names[i]).is_absolute() ? names[i] : path_join(img_dir, names[i]);
      std::error_code ec;
      if (!std::filesystem::is_regular_file(source, ec)) continue;  // spares OpenCV's warning
      // The run's own reader: JPEG without OpenCV's codecs (their module loads for other
      // formats only); an unreadable file, or one over the pixel limit, gets no thumbnail.
      const cv::Mat image = read_photo(source).image;
      if (!image.empty()) save(static_cast<std::size_t>(i), image);
    }
  });
  if (failure) throw error("cannot write thumbnail '" + *failure + "'");
  return {written.begin(), written.end()};
}

}  // namespace cls_pred
