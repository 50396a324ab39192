#include "cls_pred/batch/calibrate.h"

#include <algorithm>

#include <fmt/format.h>

#include "cls_pred/batch/image_listing.h"
#include "cls_pred/cls_pred.h"
#include "cls_pred/native/calibration.h"
#include "cls_pred/batch/input_options.h"
#include "cls_pred/batch/read_image.h"
#include "cls_pred/batch/run_checks.h"
#include "cls_pred/common/clock.h"
#include "cls_pred/common/host.h"
#include "cls_pred/errors.h"
#include "cls_pred/native/model.h"
#include "cls_pred/network/engine.h"
#include "cls_pred/network/input_settings.h"
#include "cls_pred/network/net.h"

namespace cls_pred {
namespace {
constexpr double clip_quantile = 0.9999;
}  // namespace

native::calibration calibrate_network(cls_pred& predictor, const std::string& img_dir, std::size_t images) {
  // The ranges are those of the float32 network that the int8 one stands in for.
  predictor.set_arg(engine_field, std::string("native"));
  predictor.set_arg(compute_type_field, std::string("float32"));
  check_run_options(predictor._args);
  const input_options inputs = read_input_options(predictor._args);
  image_listing listing = list_inputs(img_dir, inputs);
  std::vector<std::string> names = std::move(listing.names);
  std::sort(names.begin(), names.end());
  if (names.size() > images) names.resize(images);
  if (names.empty()) throw error(fmt::format("no image to calibrate with in {}", img_dir));

  predictor.init_caffe();
  net& network = *predictor._caffe_net;
  // Measured on SqueezeNet (200 photos, then the 800 others; its output layer then in float32):
  // top-1 agreement with float32 91.8 % with each value's largest magnitude, 93.4 % with its
  // 99.99th percentile, 90.9 % with the 99.9th, 90.2 % with the mean over the images of the 99.99th,
  // 92.2 % with the clip of least squared error on each image.
  native::range_recorder recorder(clip_quantile);
  network.record_ranges(&recorder);
  struct stop_recording {
    net& n;
    ~stop_recording() { n.record_ranges(nullptr); }
  } const stop{network};

  const double started = clock_seconds();
  std::size_t used = 0, done = 0;
  for (const std::string& name : names) {
    const std::string path = input_path(img_dir, name, inputs.nested());
    const file_outcome read = read_image_file(path);
    if (read.im_inp.empty()) {
      log_warning("{} cannot be read as an image: left out of the calibration", path);
    } else {
      predictor.pred_img(read.im_inp);
      ++used;
    }
    host().progress(run_progress{++done, names.size(), 0, clock_seconds() - started});
  }
  if (used == 0) throw error(fmt::format("none of the {} files listed in {} could be read as an image", names.size(), img_dir));

  native::calibration c;
  const native::network& native = *network.native_network();
  c.fingerprint = native.fingerprint();
  const auto prototxt = predictor._args.get_text("prototxt"), caffemodel = predictor._args.get_text("caffemodel");
  c.network = prototxt && caffemodel ? fmt::format("network '{}' with weights '{}'", *prototxt, *caffemodel)
                                     : fmt::format("ONNX model '{}'", prototxt ? *prototxt : caffemodel.value_or("?"));
  c.images = used;
  c.method = "percentile 99.99 of |x| per image, the largest over the images";
  c.ranges = recorder.ranges();
  c.weight_max = native.weight_max();
  return c;
}

}  // namespace cls_pred
