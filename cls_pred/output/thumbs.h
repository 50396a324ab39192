#pragma once
/// Thumbnails of the input images for the report page: small JPEGs in thumbs/ of the result folder.
#include <cstddef>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include <opencv2/core.hpp>

namespace cls_pred {

inline constexpr const char* thumbs_dir_name = "thumbs";
/// Longest side of a thumbnail in pixels.
inline constexpr int thumb_long_side = 160;

/// Thumbnails per sub-folder of thumbs/: row i of results.csv has its thumbnail in folder
/// i / thumb_folder_files, so no folder holds more however many images a run has.
inline constexpr std::size_t thumb_folder_files = 1000;

/// The thumbnail size of an image of `size`: larger images shrink to a long side of 160, the rest
/// keep their size (never larger than the image: the page enlarges small ones in sharp blocks).
cv::Size thumb_size(cv::Size size);

/// `image` at thumb_size, shrunk by area averaging.
cv::Mat make_thumb(const cv::Mat& image);

/// The sub-folder of thumbs/ for the thumbnail of row `index` (from 0): "0000", "0001", ...
std::string thumb_folder(std::size_t index);

/// File name of the thumbnail of `image_name` in thumbs/: the name itself when it ends in .jpg or
/// .jpeg (any case), else the name with ".jpg" added, so the encoder is always JPEG; sub-folders
/// are kept and an absolute name (from a list of files) loses its root.
std::string thumb_name(const std::string& image_name);

/// The picture of names[i] when it is not a file of img_dir (a video's frame): nullopt for a row
/// read from its file, an empty Mat for one that has no picture. Asked on the calling thread, in
/// the order of the names, so that a video is decoded forward once.
using thumb_pictures = std::function<std::optional<cv::Mat>(std::size_t i)>;

/// Writes thumbs/<thumb_folder(first_index + i)>/<thumb_name> into `save_dir` for each names[i] in `img_dir` (or
/// from `pictures`), the files on OpenCV's threads. Returns per name whether its thumbnail was
/// written: a file that is missing or does not decode gets none. A thumbnail that cannot be
/// written is an error naming its path.
std::vector<bool> write_thumbs(const std::string& save_dir, const std::string& img_dir,
                               const std::vector<std::string>& names, std::size_t first_index = 0,
                               const thumb_pictures& pictures = {});

}  // namespace cls_pred
