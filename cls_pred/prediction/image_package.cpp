#include "cls_pred/prediction/image_package.h"

namespace cls_pred {

namespace {
thread_local bool own_on_this_thread = false;
}  // namespace

image_package& image_ops() {
  static image_package package;
  if (own_on_this_thread) {
    static image_package own;  // never replaced: only read
    return own;
  }
  return package;
}

void use_own_image_package(bool on) noexcept { own_on_this_thread = on; }

}  // namespace cls_pred
