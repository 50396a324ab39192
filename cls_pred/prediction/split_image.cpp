// Placeholder until the image package is built.
#include "cls_pred/prediction/split_image.h"
#include "cls_pred/errors.h"
namespace cls_pred::split_image {
split_result split(const cv::Mat&, int, int, int) { throw not_available("split_image.split"); }
}  // namespace cls_pred::split_image
