#pragma once
/// The image folder as a run sees it: the names with one of the image endings (".jpg" unless the
/// setting image_ext says otherwise) that it takes, and what it leaves out.
#include <cstddef>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "cls_pred/batch/input_options.h"
#include "cls_pred/batch/video_frames.h"

namespace cls_pred {

/// Whether a run takes the row of this name; an empty filter takes every row.
using name_filter = std::function<bool(const std::string&)>;

struct image_listing {
  std::vector<std::string> names;              ///< kept names, in the listing's own order
  std::size_t left_out = 0;                    ///< names the listing's filter did not take
  std::map<std::string, std::size_t> skipped;  ///< other files by lower-cased ending ("" for none)
  std::size_t folders = 0;                     ///< sub-folders not named like an image (flat listing)
  std::vector<std::string> loops;       ///< nested: folders reached a second time (a symlink), not walked again
  std::vector<std::string> duplicates;  ///< list: a line each for entries given before (they run once)
  std::vector<std::string> missing;     ///< list: entries without a file (their rows fail)
  std::map<std::string, video_info> videos;  ///< by the video's own name; its rows are its frames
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

/// The run's inputs as `options` say: the flat folder (list_images), every image below it in
/// sorted order of relative paths (recursive), or the entries of the list file in its order.
/// Only the names `keep` takes are held (a shard of a big folder holds its own share alone).
image_listing list_inputs(const std::string& img_dir, const input_options& options, const name_filter& keep = {});

/// The file a row of a run over `img_dir` reads: a relative name joined to the folder (a bare
/// name only, unless `nested`), an absolute one (from a list) as it is. A name that would leave
/// the folder is an error naming it.
std::string input_path(const std::string& img_dir, const std::string& name, bool nested);

/// The lines a run logs about a listing beyond its count: loops, duplicates, missing entries.
std::vector<std::string> listing_notes(const image_listing& listing);

/// An info line per video: its frames, rate and how many the run takes.
std::vector<std::string> video_notes(const image_listing& listing);

/// What a listing left out, e.g. "3 .png files, 1 file without an ending, 2 folders"; empty when nothing.
std::string skipped_text(const image_listing& listing);

}  // namespace cls_pred
