#include "cls_pred/batch/image_listing.h"

#include <algorithm>
#include <cctype>
#include <filesystem>
#include <system_error>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "cls_pred/errors.h"

namespace cls_pred {

bool has_jpg_ending(const std::string& name) {
  static const std::vector<std::string> jpg = {".jpg"};
  return has_image_ending(name, jpg);
}

bool has_image_ending(const std::string& name, const std::vector<std::string>& endings) {
  return std::any_of(endings.begin(), endings.end(), [&](const std::string& ending) {
    return name.size() >= ending.size() &&
           std::equal(ending.begin(), ending.end(), name.end() - ending.size(),
                      [](char e, char c) { return e == std::tolower(static_cast<unsigned char>(c)); });
  });
}

std::string endings_text(const std::vector<std::string>& endings) { return fmt::format("{}", fmt::join(endings, "/")); }

image_listing list_images(const std::string& img_dir, const std::vector<std::string>& endings) {
  namespace fs = std::filesystem;
  std::error_code ec;
  image_listing listing;
  fs::directory_iterator it(img_dir, ec);
  for (; !ec && it != fs::directory_iterator(); it.increment(ec)) {
    std::string name = it->path().filename().string();
    if (has_image_ending(name, endings)) {
      listing.names.push_back(std::move(name));
    } else if (std::error_code kind; it->is_directory(kind)) {
      ++listing.folders;
    } else {
      const auto dot = name.rfind('.');
      std::string ending = dot == std::string::npos || dot == 0 ? "" : name.substr(dot);
      std::transform(ending.begin(), ending.end(), ending.begin(), [](unsigned char c) { return std::tolower(c); });
      ++listing.skipped[ending];
    }
  }
  if (ec) throw error("cannot list the image directory '" + img_dir + "' (option img_dir): " + ec.message());
  return listing;
}

std::string skipped_text(const image_listing& listing) {
  std::vector<std::string> parts;
  const auto files = [](std::size_t n) { return n == 1 ? "file" : "files"; };
  for (const auto& [ending, n] : listing.skipped)
    parts.push_back(ending.empty() ? fmt::format("{} {} without an ending", n, files(n))
                                   : fmt::format("{} {} {}", n, ending, files(n)));
  if (listing.folders)
    parts.push_back(fmt::format("{} {} (images in sub-folders are not taken)", listing.folders,
                                listing.folders == 1 ? "folder" : "folders"));
  return fmt::format("{}", fmt::join(parts, ", "));
}

}  // namespace cls_pred
