/*
 * Fetches the images module's codecs object once; if loading throws, the static stays unset and
 * the next call retries.
 */
#include "cls_pred/common/opencv_codecs.h"

#include "cls_pred/common/loadable_module.h"

namespace cls_pred {

const opencv_codecs& image_codecs() {
  static const opencv_codecs& codecs = *reinterpret_cast<const opencv_codecs* (*)()>(
      module_entry(CLS_PRED_IMAGES_MODULE, CLS_PRED_IMAGES_ENTRY, "reading and writing images through OpenCV"))();
  return codecs;
}

}  // namespace cls_pred
