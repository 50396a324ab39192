#pragma once
/// The whole content of a file, for the readers of model and mean files.
#include <string>

namespace cls_pred {

/// The bytes of the file `path`. A path that does not exist, a directory or a file that cannot
/// be read is an error "<what> '<path>': <reason>" (for example "mean file 'm.npy': does not exist").
std::string file_bytes(const std::string& path, const std::string& what);

}  // namespace cls_pred
