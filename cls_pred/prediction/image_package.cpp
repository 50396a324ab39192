#include "cls_pred/prediction/image_package.h"

namespace cls_pred {

image_package& image_ops() {
  static image_package package;
  return package;
}

}  // namespace cls_pred
