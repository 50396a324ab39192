// Placeholder until the image package is built.
#include "cls_pred/prediction/resize_image.h"
#include "cls_pred/errors.h"
namespace cls_pred::resize_image {
resize_result resize(const cv::Mat&, int, int, double) { throw not_available("resize_image.resize"); }
}  // namespace cls_pred::resize_image
