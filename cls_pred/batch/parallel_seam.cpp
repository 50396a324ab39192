// The seam of the parallel run: whether an object's prediction is the library's own, which a
// worker may then run on a private copy. A wrong "no" only costs speed; a wrong "yes" would run
// an override on the wrong thread, so anything uncertain answers no.
#include <typeinfo>

#include "cls_pred/cls_pred.h"

namespace cls_pred {

bool cls_pred::_own_prediction() const {
  if (own_prediction_) return *own_prediction_;
  return typeid(*this) == typeid(cls_pred);
}

}  // namespace cls_pred
