// The seam of the parallel run: whether an object's prediction is the library's own, which a
// worker may then run on a private copy. A wrong "no" only costs speed; a wrong "yes" would run
// an override on the wrong thread, so anything uncertain answers no.
#include <typeinfo>

#include "cls_pred/cls_pred.h"

namespace cls_pred {
namespace {

#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic ignored "-Wpmf-conversions"
using any_function = void (*)();

// GCC resolves a bound pointer to a virtual member to the function the object's class runs,
// and the constant &cls_pred::f to the library's own f: equal means not overridden. (Only the
// constant converts so: a pointer held in a variable would give its vtable encoding.)
#define CLS_PRED_NOT_OVERRIDDEN(self, f) \
  ((any_function)(const_cast<cls_pred*>(self)->*(&cls_pred::f)) == (any_function)(&cls_pred::f))
#endif

}  // namespace

bool cls_pred::_own_prediction() const {
#if defined(__GNUC__) && !defined(__clang__)
  return CLS_PRED_NOT_OVERRIDDEN(this, pred_img) && CLS_PRED_NOT_OVERRIDDEN(this, init_caffe) &&
         CLS_PRED_NOT_OVERRIDDEN(this, parse_result) && CLS_PRED_NOT_OVERRIDDEN(this, filter_confidence);
#else
  // Without a way to see overrides, only the library's own class counts.
  return typeid(*this) == typeid(cls_pred);
#endif
}

}  // namespace cls_pred
