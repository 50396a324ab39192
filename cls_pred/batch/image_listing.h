#pragma once
/// The image folder as a run sees it: the ".jpg" names it takes, and what it leaves out.
#include <cstddef>
#include <map>
#include <string>
#include <vector>

namespace cls_pred {

struct image_listing {
  std::vector<std::string> names;              ///< kept names, in the listing's own order
  std::map<std::string, std::size_t> skipped;  ///< other files by lower-cased ending ("" for none)
  std::size_t folders = 0;                     ///< sub-folders not named like an image
};

/// Whether `name`, lower-cased, ends with ".jpg".
bool has_jpg_ending(const std::string& name);

/// Lists `img_dir`; an error names the folder and option img_dir when it cannot be listed.
image_listing list_images(const std::string& img_dir);

/// What a listing left out, e.g. "3 .png files, 1 file without an ending, 2 folders"; empty when nothing.
std::string skipped_text(const image_listing& listing);

}  // namespace cls_pred
