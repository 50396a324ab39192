// Loads the network and its transformer once per predictor; selects the device on every call.
#include <unistd.h>

#include <exception>
#include <limits>

#include <fmt/format.h>

#include "cls_pred/cls_pred.h"
#include "cls_pred/native/calibration.h"
#include "cls_pred/network/device.h"
#include "cls_pred/network/engine.h"
#include "cls_pred/network/input_settings.h"
#include "cls_pred/network/mean_file.h"
#include "cls_pred/network/onnx_model.h"

namespace cls_pred {
namespace {

// Python's text form of a list of values: ['a', 'b'] or [104.0, 117.0, 123.0].
template <typename T>
std::string list_text(const std::vector<T>& items) {
  std::string s = "[";
  // Each item goes through value and repr, so strings get their quotes; the separator is skipped
  // before the first item, and an empty list gives [].
  for (std::size_t i = 0; i < items.size(); ++i) s += (i ? ", " : "") + repr(value(items[i]));
  return s + "]";
}

// A Caffe model needs both files; an ONNX model comes alone, to either option.
std::string model_file(const args& a, const std::string& option, const char* flag, const std::string& other) {
  auto path = a.get_text(option);
  if (path) return *path;
  const auto given = a.get_text(other);
  // The empty string tells the caller that this half of the pair is not needed. With --net naming
  // an ONNX file and no --def, prototxt becomes empty and caffemodel keeps the path; with neither
  // option given, the error below names the one asked for.
  if (given && is_onnx_file(*given)) return "";
  throw error(fmt::format("option {} ({}) is not set", option, flag));
}

// Caffe's mean_value (and std_values): one value for every channel, or one per channel.
cv::Vec3d per_channel_values(const std::vector<double>& values, int channels, const char* field) {
  if (values.size() != 1 && values.size() != static_cast<std::size_t>(channels))
    throw error(fmt::format("option {} holds {} values, but the network takes {} channel{}: give 1 or {}",
                            field, values.size(), channels, channels == 1 ? "" : "s", channels));
  cv::Vec3d m;
  for (int c = 0; c < channels; ++c) m[c] = values[values.size() == 1 ? 0 : c];
  return m;
}

}  // namespace

void cls_pred::init_caffe() {
  if (!_caffe_net) {
    log_debug("(In process {}) init caffe net for cls pred", static_cast<long>(::getpid()));
    if (log_enabled(log_level::debug)) log_debug("{}", list_text(host().module_search_path()));
    const std::string prototxt = model_file(_args, "prototxt", "--def", "caffemodel");
    const std::string caffemodel = model_file(_args, "caffemodel", "--net", "prototxt");
    const std::int64_t data_size =
        _args.get_int_within("data_size", 1, std::numeric_limits<int>::max(), "a positive number of pixels");
    const input_settings settings = read_input_settings(_args);
    check_compute_type_cpu(settings);
    net_compute compute{settings.compute_type, nullptr};
    if (settings.compute_type == "int8")
      compute.calibration = std::make_shared<native::calibration>(native::read_calibration(settings.calibration));
    const net_output output{settings.output_blob, settings.output_softmax, settings.output_blob_named};
    std::string engine = settings.engine;
    // Engine native has no GPU: GPU mode without a chosen engine takes OpenCV's, as before native
    // was the default.
    if (!settings.engine_chosen && engine == "native" && _args.get_int("force_cpu") != 1) engine = opencv_engine();
    try {
      _caffe_net = std::make_shared<net>(prototxt, caffemodel, static_cast<int>(data_size), output, engine, compute);
    } catch (const error& refused) {
      // A network the default engine cannot run loads with engine onnx, saying which node it
      // refused; a chosen engine's refusal stays an error, and so does one engine onnx shares.
      if (settings.engine_chosen || engine != "native" || settings.compute_type != "float32") throw;
      const std::exception_ptr first = std::current_exception();
      try {
        _caffe_net = std::make_shared<net>(prototxt, caffemodel, static_cast<int>(data_size), output, "onnx", compute);
      } catch (const error&) {
        std::rethrow_exception(first);
      }
      log_info("{}; loaded with engine onnx", refused.what());
    }

    _transformer = std::make_shared<transformer>(_caffe_net->input_shape());
    _transformer->set_transpose("data", {2, 0, 1});
    const int channels = _caffe_net->input_shape()[1];
    if (settings.rgb) _transformer->set_channel_swap("data", {2, 1, 0});
    if (settings.scale != 1.0) _transformer->set_input_scale("data", settings.scale);
    if (auto mean_file = _args.get_text("mean_file")) {
      const npy_array mean = read_mean(*mean_file, channels);
      if (settings.pixel_mean) {
        _transformer->set_mean_image("data", pixel_mean_blob(mean, static_cast<int>(data_size), *mean_file));
      } else {
        const cv::Vec3d m = channel_means(mean);
        log_debug("{}", list_text(std::vector<double>(m.val, m.val + channels)));
        _transformer->set_mean("data", m);
      }
    } else if (!settings.mean_values.empty()) {
      _transformer->set_mean("data", per_channel_values(settings.mean_values, channels, mean_values_field));
    }
    if (!settings.std_values.empty())
      _transformer->set_std("data", per_channel_values(settings.std_values, channels, std_values_field));
  }
  if (_args.get_int("force_cpu") == 1) {
    set_mode_cpu();
  } else {
    const std::int64_t gpu_id = _args.get_int_within(
        "gpu_id", 0, std::numeric_limits<int>::max(), "a GPU device number (or pass --force_cpu 1 to run on the CPU)");
    set_mode_gpu(static_cast<int>(gpu_id));
  }
  _caffe_net->apply_device();
}

}  // namespace cls_pred
