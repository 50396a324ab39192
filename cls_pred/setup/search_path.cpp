/*
 * Builds the new path in one pass: the binding's folder goes in before the loop, out of reach of
 * the substring tests that drop old entries.
 */
#include "cls_pred/setup/search_path.h"

#include "cls_pred/common/paths.h"

namespace cls_pred {

std::vector<std::string> caffe_search_path(const std::string& caffe_home,
                                           const std::vector<std::string>& old_path) {
  std::vector<std::string> path{path_join(caffe_home, "python")};
  for (const auto& entry : old_path) {
    if (entry.find("caffe-bvlc") != std::string::npos) continue;
    if (entry.find("caffe-fast-rcnn") != std::string::npos) continue;
    path.push_back(entry);
  }
  return path;
}

}  // namespace cls_pred
