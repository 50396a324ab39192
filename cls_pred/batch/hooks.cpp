// Default hooks of the batch run: do nothing, or return the plain result texts.
#include "cls_pred/cls_pred.h"

namespace cls_pred {

void cls_pred::pred_file_startup(const std::string&, std::vector<std::string>&) {}
void cls_pred::before_pred_file(const std::string&) {}
void cls_pred::after_pred_file(const det_dict&) {}
void cls_pred::pred_file_teardown() {}

std::string cls_pred::get_pred_result_text(const det_dict& dets, cv::Mat&) {
  return dets.empty() ? "None" : "Found";
}

std::string cls_pred::get_pred_file_prefix(const det_dict&, cv::Mat&, const std::string& result_text) {
  return result_text + "_";
}

std::vector<std::string> cls_pred::get_summary_text_lines() { return {}; }

}  // namespace cls_pred
