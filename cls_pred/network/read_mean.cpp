// A mean file of either kind, told apart by its name.
#include <algorithm>
#include <cctype>

#include "cls_pred/common/file_bytes.h"
#include "cls_pred/network/blob_proto.h"
#include "cls_pred/network/mean_file.h"

namespace cls_pred {
namespace {

bool is_blob_proto_name(const std::string& path) {
  static const std::string ending = ".binaryproto";
  // Without this, a shorter path would put the start iterator below before the beginning of the
  // string.
  if (path.size() < ending.size()) return false;
  // Only the path's characters are lowered, so the ending itself must stay in lower case;
  // "MEAN.BinaryProto" matches.
  return std::equal(ending.begin(), ending.end(), path.end() - ending.size(),
                    [](char e, char c) { return e == std::tolower(static_cast<unsigned char>(c)); });
}

}  // namespace

npy_array read_mean(const std::string& path, int channels) {
  if (is_blob_proto_name(path)) return parse_blob_proto(file_bytes(path, "mean file"), path, channels);
  return read_mean_file(path, channels);
}

}  // namespace cls_pred
