#pragma once
/// Reader of NumPy .npy mean files: a 3 x H x W array, any common numeric dtype.
#include <string>
#include <string_view>
#include <vector>

#include <opencv2/core.hpp>

namespace cls_pred {

/// A C x H x W array converted to double, row-major.
struct npy_array {
  int channels = 0, height = 0, width = 0;
  std::vector<double> data;
};

/// Parses the bytes of an .npy file (versions 1.0 to 3.0; dtypes f2 f4 f8, i1 i2 i4 i8, u1 u2 u4
/// u8, b1, either byte order; C or Fortran order) holding a 3 x H x W array. Errors start with
/// "mean file '<name>': " and say what is wrong.
npy_array parse_mean_file(std::string_view bytes, const std::string& name);

/// Reads and parses `path`; errors name the file and what is wrong.
npy_array read_mean_file(const std::string& path);

/// mean over x of (mean over y of element (c, y, x)), one value per channel.
cv::Vec3d channel_means(const npy_array& array);

}  // namespace cls_pred
