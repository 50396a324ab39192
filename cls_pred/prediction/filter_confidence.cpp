#include "cls_pred/cls_pred.h"

namespace cls_pred {

det_dict cls_pred::filter_confidence(const det_dict& dets) {
  log_debug("-------------- filter_confidence --------------");
  if (log_enabled(log_level::debug)) log_debug("{}", dets.to_string());
  det_dict result_dict;
  if (dets.empty()) return result_dict;
  result_dict.reserve(dets.size());  // no rehash of the names as it grows: a thousand classes a file
  for (const auto& [class_name, confidence] : dets) {
    auto it = _model_confidence.find(class_name);
    if (it == _model_confidence.end()) continue;
    const double model_conf = it->second;
    if (static_cast<double>(confidence) >= model_conf) result_dict.set(class_name, confidence);
  }
  if (log_enabled(log_level::debug)) log_debug("{}", result_dict.to_string());
  return result_dict;
}

}  // namespace cls_pred
