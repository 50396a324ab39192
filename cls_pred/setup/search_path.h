#pragma once
/// The module search path as module load rebuilds it: the Caffe binding's folder first.
#include <string>
#include <vector>

namespace cls_pred {

/// `caffe_home` joined with "python", then every entry of `old_path`, in order, that contains
/// neither "caffe-bvlc" nor "caffe-fast-rcnn" (case-sensitive). The first entry is never
/// filtered and duplicates are kept, so another Caffe build's folders cannot shadow this one.
std::vector<std::string> caffe_search_path(const std::string& caffe_home,
                                           const std::vector<std::string>& old_path);

}  // namespace cls_pred
