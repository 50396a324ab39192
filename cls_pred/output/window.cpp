/*
 * Calls the window module's entry once and shares the window_system it returns.
 */
#include "cls_pred/output/window.h"

#include "cls_pred/common/loadable_module.h"

namespace cls_pred {

const window_system& windows() {
  // If this throws, w stays uninitialised and the next call tries again.
  static const window_system& w = *reinterpret_cast<const window_system* (*)()>(
      module_entry(CLS_PRED_WINDOW_MODULE, CLS_PRED_WINDOW_ENTRY, "showing images in a window"))();
  return w;
}

}  // namespace cls_pred
