#pragma once
/// Reader of NumPy .npy mean files: a 3 x H x W array, any common numeric dtype.
#include <string>

#include <opencv2/core.hpp>

namespace cls_pred {

/// A C x H x W array converted to double, row-major.
struct npy_array {
  int channels = 0, height = 0, width = 0;
  std::vector<double> data;
};

/// Reads `path`; errors name the file and what is wrong (magic, header, dtype, shape, size).
npy_array read_mean_file(const std::string& path);

/// mean over x of (mean over y of element (c, y, x)), one value per channel.
cv::Vec3d channel_means(const npy_array& array);

}  // namespace cls_pred
