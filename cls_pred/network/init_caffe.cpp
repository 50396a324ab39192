// Placeholder until this operation is built: it refuses clearly instead of pretending.
#include "cls_pred/cls_pred.h"

namespace cls_pred {

void cls_pred::init_caffe() { throw not_available("init_caffe"); }

}  // namespace cls_pred
