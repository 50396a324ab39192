// Placeholder until this operation is built: it refuses clearly instead of pretending.
#include "cls_pred/cls_pred.h"

namespace cls_pred {

void cls_pred::save_img(const det_dict&, cv::Mat, const std::string&, const std::string&) { throw not_available("save_img"); }

}  // namespace cls_pred
