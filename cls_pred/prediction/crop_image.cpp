// Placeholder until the image package is built.
#include "cls_pred/prediction/crop_image.h"
#include "cls_pred/errors.h"
namespace cls_pred::crop_image {
crop_result crop(const cv::Mat&, const std::string&, int, int, int, int, int, int) { throw not_available("crop_image.crop"); }
}  // namespace cls_pred::crop_image
