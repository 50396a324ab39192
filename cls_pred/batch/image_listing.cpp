/*
 * Turns an image folder, a folder tree or a list file into the row names of a batch run, and words
 * the notes about what was left aside. list_inputs picks one of three readers, which all fill an
 * image_listing: add_file sorts files into images, videos and skipped endings, and take applies
 * the caller's name filter to each row. Names are relative to the image directory, except for
 * listed files outside it, and input_path turns them back into paths to open. The text functions
 * at the end only read a finished listing.
 */
#include "cls_pred/batch/image_listing.h"

#include <sys/stat.h>

#include <algorithm>
#include <cctype>
#include <filesystem>
#include <fstream>
#include <optional>
#include <set>
#include <utility>
#include <system_error>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "cls_pred/common/paths.h"
#include "cls_pred/output/row_names.h"
#include "cls_pred/errors.h"

namespace cls_pred {

bool has_jpg_ending(const std::string& name) {
  static const std::vector<std::string> jpg = {".jpg"};
  return has_image_ending(name, jpg);
}

// Only the name is lower-cased, so `endings` must be lower case already: ".jpg" matches "A.JPG",
// while ".JPG" would match nothing. The size test comes first because stepping back further than
// the name is long would be undefined.
bool has_image_ending(const std::string& name, const std::vector<std::string>& endings) {
  return std::any_of(endings.begin(), endings.end(), [&](const std::string& ending) {
    return name.size() >= ending.size() &&
           std::equal(ending.begin(), ending.end(), name.end() - ending.size(),
                      [](char e, char c) { return e == std::tolower(static_cast<unsigned char>(c)); });
  });
}

std::string endings_text(const std::vector<std::string>& endings) { return fmt::format("{}", fmt::join(endings, "/")); }

namespace {

namespace fs = std::filesystem;

// "a.tar.GZ" gives ".gz"; "README" and ".hidden" give an empty text, as a leading dot does not
// start an ending.
std::string lower_ending(const std::string& name) {
  const auto dot = name.rfind('.');
  std::string ending = dot == std::string::npos || dot == 0 ? "" : name.substr(dot);
  std::transform(ending.begin(), ending.end(), ending.begin(), [](unsigned char c) { return std::tolower(c); });
  return ending;
}

/// The identity of a folder, so that one reached again through a symlink is recognised.
std::optional<std::pair<dev_t, ino_t>> folder_id(const fs::path& dir) {
  // stat follows symlinks, so a link and its target give the same device and inode pair.
  struct stat st {};
  if (::stat(dir.c_str(), &st) != 0) return std::nullopt;
  return std::make_pair(st.st_dev, st.st_ino);
}

/// A row's name into the listing, or counted as left out.
void take(image_listing& listing, std::string name, const name_filter& keep) {
  // An empty filter keeps everything. For videos it is asked about each frame's row, so a video
  // can be kept in part.
  if (keep && !keep(name)) {
    ++listing.left_out;
    return;
  }
  listing.names.push_back(std::move(name));
}

/// A file found by a listing: an image, a video (a row per frame taken), or skipped.
void add_file(image_listing& listing, const std::string& name, const std::string& rel, const std::string& path,
              const input_options& o, const name_filter& keep) {
  // Images are tested first, so an ending present in both lists counts as an image.
  if (has_image_ending(name, o.image_endings)) {
    take(listing, rel, keep);
  } else if (!o.video_endings.empty() && has_image_ending(name, o.video_endings)) {
    // The entry is stored even when the filter then drops every frame, so video_notes still
    // reports the video.
    const video_info& v = listing.videos[rel] = probe_video(path, o.frame_step, o.frame_rate);
    if (v.frames.empty()) take(listing, rel, keep);  // a row that fails, naming the video
    for (const auto i : v.frames) take(listing, frame_name(rel, i), keep);
  } else {
    ++listing.skipped[lower_ending(name)];
  }
}

// Adds the files below `dir` to the listing, depth first; `prefix` is the path from img_dir, empty
// or ending in "/". `walked` is shared by the whole recursion.
void walk(const fs::path& dir, const std::string& prefix, const input_options& o, const name_filter& keep,
          std::set<std::pair<dev_t, ino_t>>& walked, image_listing& listing, const std::string& img_dir) {
  std::error_code ec;
  std::vector<std::pair<std::string, bool>> entries;  // name, is a folder
  // Entries are collected before descending, so no directory stays open during the recursion. An
  // error ends the loop just as the last entry does, hence the check of `ec` after it.
  for (fs::directory_iterator it(dir, ec); !ec && it != fs::directory_iterator(); it.increment(ec)) {
    std::error_code kind;
    // This follows symlinks; a dangling link is no folder and goes on as a file.
    entries.emplace_back(it->path().filename().string(), it->is_directory(kind));
  }
  if (ec)
    throw error("cannot list the folder '" + dir.string() + "' below the image directory '" + img_dir +
                "' (option img_dir): " + ec.message());
  // In name order, so that of two ways into one folder the first in sorted order is the one walked.
  std::sort(entries.begin(), entries.end());
  for (const auto& [name, is_folder] : entries) {
    const std::string rel = prefix + name;
    if (is_folder) {
      const auto id = folder_id(dir / name);
      // The folder is recorded before it is entered, so a link inside it pointing back up is
      // caught. A folder that cannot be identified is noted and not entered either.
      if (!id || !walked.insert(*id).second) {
        listing.loops.push_back(rel);
        continue;
      }
      walk(dir / name, rel + "/", o, keep, walked, listing, img_dir);
    } else {
      add_file(listing, name, rel, (dir / name).string(), o, keep);
    }
  }
}

image_listing list_tree(const std::string& img_dir, const input_options& o, const name_filter& keep) {
  image_listing listing;
  std::set<std::pair<dev_t, ino_t>> walked;
  // The root counts as walked too, or a link back to it would list everything twice.
  if (const auto id = folder_id(img_dir)) walked.insert(*id);
  walk(img_dir, "", o, keep, walked, listing, img_dir);
  // The walk order is not the order of the full names: it meets "a/x.jpg" before "a.jpg", yet "."
  // sorts before "/".
  std::sort(listing.names.begin(), listing.names.end());
  std::sort(listing.loops.begin(), listing.loops.end());
  return listing;
}

/// The row name of a list entry: its path relative to img_dir when it lies inside, else its
/// absolute path; either without "." and ".." components.
std::string entry_name(const fs::path& abs_dir, const std::string& entry) {
  const fs::path p(entry);
  // Purely textual, so the file need not exist. With /data/img as the directory, "sub/../a.jpg"
  // becomes "a.jpg" and "../b.jpg" becomes "/data/b.jpg".
  const fs::path full = (p.is_absolute() ? p : abs_dir / p).lexically_normal();
  const fs::path rel = full.lexically_relative(abs_dir);
  if (!rel.empty() && *rel.begin() != ".." && rel != ".") return rel.generic_string();
  return full.string();
}

image_listing read_list(const std::string& img_dir, const std::string& list_file, const input_options& o,
                        const name_filter& keep) {
  std::ifstream in(list_file);
  if (!in) throw error("cannot read the list of files '" + list_file + "' (option list_file)");
  const fs::path abs_dir = fs::absolute(img_dir).lexically_normal();
  image_listing listing;
  // Keyed by the normalised name, so "a.jpg" and "./a.jpg" count as the same file.
  std::map<std::string, std::size_t> first_line;
  std::string line;
  for (std::size_t n = 1; std::getline(in, line); ++n) {
    if (!line.empty() && line.back() == '\r') line.pop_back();
    const auto start = line.find_first_not_of(" \t");
    // `start` serves only this test; the entry keeps its leading blanks. A file whose name begins
    // with "#" can be listed as "./#a.jpg".
    if (start == std::string::npos || line[start] == '#') continue;
    const std::string name = entry_name(abs_dir, line);
    if (const auto [at, fresh] = first_line.emplace(name, n); !fresh) {
      listing.duplicates.push_back(fmt::format("{} line {}: '{}' names the file of line {} again; it runs once", list_file,
                                               n, line, at->second));
      continue;
    }
    const std::string path = input_path(img_dir, name, true);
    std::error_code ec;
    // A missing file is noted but still gets its row below, so that it shows up as failed.
    if (!fs::exists(path, ec)) listing.missing.push_back(name);
    // Listed files are taken whatever their ending; videos give their frames.
    if (!o.video_endings.empty() && has_image_ending(name, o.video_endings)) add_file(listing, name, name, path, o, keep);
    else take(listing, name, keep);
  }
  // getline stops alike at the end and on a read error; only bad() tells that the list was cut
  // short.
  if (in.bad()) throw error("cannot read the list of files '" + list_file + "' (option list_file)");
  return listing;
}

// Names stay in the order the directory iterator gives, which is unspecified; only list_tree
// sorts.
image_listing list_flat(const std::string& img_dir, const input_options& o, const name_filter& keep = {}) {
  std::error_code ec;
  image_listing listing;
  fs::directory_iterator it(img_dir, ec);
  for (; !ec && it != fs::directory_iterator(); it.increment(ec)) {
    std::string name = it->path().filename().string();
    // The ending is tested before the type, so add_file below sees only videos and files to skip.
    if (has_image_ending(name, o.image_endings)) {
      take(listing, std::move(name), keep);
    } else if (std::error_code kind; it->is_directory(kind)) {
      ++listing.folders;
    } else {
      add_file(listing, name, name, it->path().string(), o, keep);
    }
  }
  if (ec) throw error("cannot list the image directory '" + img_dir + "' (option img_dir): " + ec.message());
  return listing;
}

}  // namespace

image_listing list_images(const std::string& img_dir, const std::vector<std::string>& endings) {
  input_options o;
  o.image_endings = endings;
  return list_flat(img_dir, o);
}

// A list file takes precedence over `recursive`.
image_listing list_inputs(const std::string& img_dir, const input_options& options, const name_filter& keep) {
  if (options.list_file) return read_list(img_dir, *options.list_file, options, keep);
  if (options.recursive) return list_tree(img_dir, options, keep);
  return list_flat(img_dir, options, keep);
}

std::vector<std::string> video_notes(const image_listing& listing) {
  std::vector<std::string> notes;
  // The number taken is that of the sampled frames, before any name filter.
  for (const auto& [name, v] : listing.videos)
    notes.push_back(v.frames.empty() ? fmt::format("video {}: cannot be opened or tells no frame count", name)
                                     : fmt::format("video {}: {} frames at {:.3f} frames/s, {} taken", name, v.count,
                                                   v.fps, v.frames.size()));
  return notes;
}

std::string input_path(const std::string& img_dir, const std::string& name, bool nested) {
  if (!nested) return path_join(img_dir, bare_name(name, "image name"));
  // Absolute names come from entry_name, for listed files outside img_dir. One with a NUL is not
  // returned here, since a C string would end at it.
  if (fs::path(name).is_absolute() && name.find('\0') == std::string::npos) return name;
  return path_join(img_dir, relative_name(name, "image name"));
}

std::vector<std::string> listing_notes(const image_listing& listing) {
  std::vector<std::string> notes;
  for (const auto& loop : listing.loops)
    notes.push_back(fmt::format("{}: a folder walked already (a symlink loop or a second link), not walked again", loop));
  notes.insert(notes.end(), listing.duplicates.begin(), listing.duplicates.end());
  for (const auto& m : listing.missing) notes.push_back(fmt::format("listed file {} does not exist; its row fails", m));
  return notes;
}

// Two .txt files and one folder give "2 .txt files, 1 folder (images in sub-folders are not
// taken)"; with nothing left aside the text is empty.
std::string skipped_text(const image_listing& listing) {
  std::vector<std::string> parts;
  const auto files = [](std::size_t n) { return n == 1 ? "file" : "files"; };
  for (const auto& [ending, n] : listing.skipped)
    parts.push_back(ending.empty() ? fmt::format("{} {} without an ending", n, files(n))
                                   : fmt::format("{} {} {}", n, ending, files(n)));
  if (!listing.loops.empty())
    parts.push_back(fmt::format("{} {} walked already (symlink loop)", listing.loops.size(),
                                listing.loops.size() == 1 ? "folder" : "folders"));
  if (listing.folders)
    parts.push_back(fmt::format("{} {} (images in sub-folders are not taken)", listing.folders,
                                listing.folders == 1 ? "folder" : "folders"));
  return fmt::format("{}", fmt::join(parts, ", "));
}

}  // namespace cls_pred
