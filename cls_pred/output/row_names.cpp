/*
 * Builds and parses the names that tie a result row to its source. marked_image_name relies on
 * split_frame_name to tell a video frame, which has no image extension of its own, from a plain
 * file.
 */
#include "cls_pred/output/row_names.h"

#include <algorithm>
#include <cctype>

#include <fmt/format.h>

namespace cls_pred {

std::string frame_name(const std::string& video, std::int64_t index) { return fmt::format("{}#{:06d}", video, index); }

std::optional<std::pair<std::string, std::int64_t>> split_frame_name(const std::string& name) {
  const auto hash = name.rfind('#');
  // At most 18 digits, so the value fits std::int64_t and std::stoll cannot overflow;
  // "clip.mp4#0123" is refused as too short.
  if (hash == std::string::npos || hash == 0 || name.size() - hash - 1 < 6 || name.size() - hash - 1 > 18) return std::nullopt;
  const auto digits = name.begin() + static_cast<std::ptrdiff_t>(hash) + 1;
  if (!std::all_of(digits, name.end(), [](unsigned char c) { return std::isdigit(c); })) return std::nullopt;
  return std::make_pair(name.substr(0, hash), std::stoll(name.substr(hash + 1)));
}

std::string marked_image_name(const std::string& prefix, const std::string& name) {
  // For an empty or all-slash name the search gives npos; the clamp to size() makes substr return
  // "" instead of throwing.
  std::string rel = name.substr(std::min(name.find_first_not_of('/'), name.size()));
  const auto cut = rel.rfind('/');
  const std::size_t file = cut == std::string::npos ? 0 : cut + 1;
  rel.insert(file, prefix);
  if (split_frame_name(name)) rel += ".jpg";
  return rel;
}

}  // namespace cls_pred
