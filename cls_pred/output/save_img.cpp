// Marked result images: the classes and confidences written on a copy of the input, as JPEG.
#include <opencv2/imgproc.hpp>

#include "cls_pred/cls_pred.h"
#include "cls_pred/common/jpeg_writer.h"
#include "cls_pred/common/paths.h"
#include "cls_pred/output/marked_text.h"
#include "cls_pred/setup/input_sources.h"

namespace cls_pred {

void cls_pred::save_img(const det_dict& dets, cv::Mat im_inp, const std::string& im_name, const std::string& suffix) {
  if (!_save_dir) throw error("save_img: no result directory yet; pred_file sets it (_save_dir) before saving");

  const int font = cv::FONT_HERSHEY_SIMPLEX;
  const double scale = 3;
  const int thickness = 5;
  for (const auto& m : marked_texts(dets)) {
    // White first, offset down-right, so the red text shows a shadow.
    cv::putText(im_inp, m.text, cv::Point(m.x + 3, m.y + 3), font, scale, cv::Scalar(255, 255, 255), thickness);
    cv::putText(im_inp, m.text, cv::Point(m.x, m.y), font, scale, cv::Scalar(0, 0, 255), thickness);
  }

  const std::string save_dir = path_join(*_save_dir, "images_" + suffix);
  ensure_dir(save_dir);
  // Runs over nested folders or a list keep the image's folders; a flat run writes bare names only.
  const bool nested = nested_names(_args);
  const std::string path = path_join(save_dir, nested ? relative_name(im_name, "save_img: image name")
                                                      : bare_name(im_name, "save_img: image name"));
  if (nested) ensure_dir(path_split(path).first);
  bool written = false;
  try {
    written = write_image(path, im_inp, 50);
  } catch (const cv::Exception& e) {
    throw error("cannot write image '" + path + "': " + e.what());
  }
  // The user would otherwise believe the image was saved.
  if (!written) throw error("cannot write image '" + path + "'");
}

}  // namespace cls_pred
