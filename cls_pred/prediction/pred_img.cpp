// Placeholder until this operation is built: it refuses clearly instead of pretending.
#include "cls_pred/cls_pred.h"

namespace cls_pred {

pred_record cls_pred::pred_img(const cv::Mat&) { throw not_available("pred_img"); }

}  // namespace cls_pred
