#pragma once
/// Thumbnails of the input images for the report page: small JPEGs in thumbs/ of the result folder.
#include <string>
#include <vector>

#include <opencv2/core.hpp>

namespace cls_pred {

inline constexpr const char* thumbs_dir_name = "thumbs";
/// Longest side of a thumbnail in pixels.
inline constexpr int thumb_long_side = 160;

/// The thumbnail size of an image of `size`: larger images shrink to a long side of 160; images
/// up to half that grow by the largest whole factor that stays within 160, so every source pixel
/// becomes a sharp block (32 x 32 gives 160 x 160, 28 x 28 gives 140 x 140); the rest keep their size.
cv::Size thumb_size(cv::Size size);

/// `image` at thumb_size: area averaging to shrink, nearest neighbour to enlarge.
cv::Mat make_thumb(const cv::Mat& image);

/// File name of the thumbnail of `image_name` in thumbs/: the name itself when it ends in .jpg or
/// .jpeg (any case), else the name with ".jpg" added, so the encoder is always JPEG; sub-folders
/// are kept and an absolute name (from a list of files) loses its root.
std::string thumb_name(const std::string& image_name);

/// Writes thumbs/<thumb_name> into `save_dir` for each of `names` in `img_dir`, on OpenCV's
/// threads. Returns per name whether its thumbnail was written: a file that is missing or does not
/// decode gets none. A thumbnail that cannot be written is an error naming its path.
std::vector<bool> write_thumbs(const std::string& save_dir, const std::string& img_dir,
                               const std::vector<std::string>& names);

}  // namespace cls_pred
