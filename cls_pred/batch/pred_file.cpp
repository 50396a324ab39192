// Placeholder until this operation is built: it refuses clearly instead of pretending.
#include "cls_pred/cls_pred.h"

namespace cls_pred {

void cls_pred::pred_file() { throw not_available("pred_file"); }

}  // namespace cls_pred
