// Placeholder until this operation is built: it refuses clearly instead of pretending.
#include "cls_pred/cls_pred.h"

namespace cls_pred {

void cls_pred::_show_img(const cv::Mat&, std::optional<std::string>) { throw not_available("_show_img"); }

}  // namespace cls_pred
