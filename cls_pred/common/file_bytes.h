#pragma once
/// The whole content of a file, for the readers of model and mean files, and its writers.
#include <functional>
#include <ostream>
#include <string>

namespace cls_pred {

/// The bytes of the file `path`. A path that does not exist, a directory or a file that cannot
/// be read is an error "<what> '<path>': <reason>" (for example "mean file 'm.npy': does not exist").
std::string file_bytes(const std::string& path, const std::string& what);

/// Writes `bytes` to `path` whole: into "<path>.part", renamed over `path` once complete, so a
/// reader never sees half a file and a failed write leaves what was there. A failure is an error
/// "cannot write '<path>': <reason>".
void write_file_bytes(const std::string& path, const std::string& bytes);

/// As write_file_bytes, for content that `write` puts out in pieces and that is never held whole.
void write_file_whole(const std::string& path, const std::function<void(std::ostream&)>& write);

}  // namespace cls_pred
