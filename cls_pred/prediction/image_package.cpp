/*
 * Holds the replaceable resize, split and crop that pred_img calls, and picks per thread between
 * the shared package and an untouched one.
 */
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

bool own_image_package() {
  const image_package& ops = image_ops();
  // target gives null when the std::function holds another type, such as a lambda, even one that
  // only calls resize; forwards_to_own answers for that case.
  const auto* resize = ops.resize.target<decltype(&resize_image::resize)>();
  const auto* split = ops.split.target<decltype(&split_image::split)>();
  const auto* crop = ops.crop.target<decltype(&crop_image::crop)>();
  if (resize && *resize == &resize_image::resize && split && *split == &split_image::split && crop &&
      *crop == &crop_image::crop)
    return true;
  return ops.forwards_to_own && ops.forwards_to_own();
}

}  // namespace cls_pred
