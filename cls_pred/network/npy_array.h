#pragma once
/// The array a mean file holds, whichever format it came in.
#include <vector>

namespace cls_pred {

/// A C x H x W array converted to double, row-major.
struct npy_array {
  int channels = 0, height = 0, width = 0;
  std::vector<double> data;
};

}  // namespace cls_pred
