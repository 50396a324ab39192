#pragma once
/// Where a run takes its inputs from (setup/input_sources.h), read and checked.
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "cls_pred/setup/args.h"
#include "cls_pred/setup/input_sources.h"

namespace cls_pred {

struct input_options {
  std::vector<std::string> image_endings = {".jpg"};  ///< lower case, with their dot
  bool recursive = false;
  std::optional<std::string> list_file;
  std::vector<std::string> video_endings;  ///< empty: no video
  std::int64_t frame_step = 1;
  std::optional<double> frame_rate;

  /// Whether names may hold folders (and absolute paths, from a list), not only bare names.
  bool nested() const { return recursive || list_file.has_value(); }
};

/// The settings above with image_ext, read and checked; a wrong value is an error naming the
/// setting and what is valid.
input_options read_input_options(const args& a);

}  // namespace cls_pred
