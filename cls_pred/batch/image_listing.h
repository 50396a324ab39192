#pragma once
/// The image folder as a run sees it: the names with one of the image endings (".jpg" unless the
/// setting image_ext says otherwise) that it takes, and what it leaves out.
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

/// Whether `name`, lower-cased, ends with one of `endings` (lower case, with their dot, as
/// read_input_settings gives them). A name that is only the ending counts too.
bool has_image_ending(const std::string& name, const std::vector<std::string>& endings);

/// ".jpg", or ".jpeg/.png" for several endings: for messages.
std::string endings_text(const std::vector<std::string>& endings);

/// Lists `img_dir`, keeping the names with one of `endings`; an error names the folder and
/// option img_dir when it cannot be listed.
image_listing list_images(const std::string& img_dir, const std::vector<std::string>& endings = {".jpg"});

/// What a listing left out, e.g. "3 .png files, 1 file without an ending, 2 folders"; empty when nothing.
std::string skipped_text(const image_listing& listing);

}  // namespace cls_pred
