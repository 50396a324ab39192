// Bytes to a prediction: the bytes decoded as OpenCV decodes image files, then pred_img with a
// tiny real Caffe network. The first byte picks the image preparation (whole image, split,
// centre crop, multi-crop, gray/Otsu, resize). An unusable image is a failure by value; a
// geometry the image cannot take is a cls_pred::error; anything else escaping is a finding.
#include <unistd.h>

#include <array>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include <opencv2/imgcodecs.hpp>

#include "caffe_writer/network.h"
#include "cls_pred/cls_pred.h"

namespace {

struct quiet_host : cls_pred::host_services {
  void log(cls_pred::log_level, std::string_view) override {}
};

struct config : cls_pred::model_config {
  std::vector<std::string> get_train_classes() override { return {"a", "b"}; }
  cls_pred::value get_model_index() override { return {}; }
  cls_pred::threshold_map get_model_confidence() override { return {{"a", 0.3}, {"b", 0.3}}; }
};

const std::vector<std::vector<std::string>> preparations = {
    {},
    {"--splits_num", "3", "--splits_kernel", "2", "--splits_pad", "1"},
    {"--crop_type", "center", "--crop_r", "50"},
    {"--crop_type", "multi", "--crop_w", "4", "--crop_h", "4", "--crop_num", "10"},
    {"--gray_image", "True", "--thresh_image", "True"},
    {"--resize_w", "16", "--resize_h", "-1"},
};

std::vector<std::shared_ptr<cls_pred::cls_pred>> predictors;

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  // OpenCV reads its pixel limit when it loads, so run-fuzz sets OPENCV_IO_MAX_IMAGE_PIXELS in
  // the environment: a header may ask for any size up to it, and the default allows 3 GB.
  cls_pred::set_host(std::make_shared<quiet_host>());
  std::string dir = "/tmp/cls_pred_fuzz_model_XXXXXX";
  if (!::mkdtemp(dir.data())) std::abort();
  std::vector<float> w(2 * 3 * 8 * 8);
  for (std::size_t i = 0; i < w.size(); ++i) w[i] = float(i % 7) * 0.01f - 0.03f;
  caffe_writer::network({1, 3, 8, 8}).add_inner_product("ip", 2, w, {0.1f, -0.1f}).add_softmax().write(
      dir + "/tiny.prototxt", dir + "/tiny.caffemodel");
  for (const auto& extra : preparations) {
    std::vector<std::string> args = {"--def", dir + "/tiny.prototxt", "--net", dir + "/tiny.caffemodel",
                                     "--data_size", "8", "--force_cpu", "1"};
    args.insert(args.end(), extra.begin(), extra.end());
    predictors.push_back(cls_pred::cls_pred::make(std::make_shared<config>(), args));
    predictors.back()->init_caffe();
  }
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 1) return 0;
  auto& p = *predictors[data[0] % predictors.size()];
  cv::Mat image;
  try {
    image = cv::imdecode(cv::Mat(1, int(size - 1), CV_8U, const_cast<std::uint8_t*>(data + 1)), cv::IMREAD_COLOR);
  } catch (const cv::Exception&) {
    return 0;  // OpenCV refusing the bytes (its pixel limit, for one): an unusable image, as the run reads it
  }
  try {
    const cls_pred::pred_record r = p.pred_img(image);
    if (image.empty() != !r.result_dets) __builtin_trap();  // fails exactly for unusable images
    if (r.result_dets && r.result_dets->size() > 1) __builtin_trap();
  } catch (const cls_pred::error&) {
  }
  return 0;
}
