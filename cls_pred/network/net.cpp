#include "cls_pred/network/net.h"

#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <mutex>

#include <fmt/format.h>
#include <fmt/ranges.h>
#include <opencv2/core/utils/logger.hpp>
#include <opencv2/dnn.hpp>

#include "cls_pred/errors.h"
#include "cls_pred/network/device.h"
#include "cls_pred/network/input_settings.h"

namespace cls_pred {
namespace {

// OpenCV's own log lines go to errors only, unless the user chose a level for them.
void quiet_engine_logging() {
  static std::once_flag once;
  std::call_once(once, [] {
    if (!std::getenv("OPENCV_LOG_LEVEL")) cv::utils::logging::setLogLevel(cv::utils::logging::LOG_LEVEL_ERROR);
  });
}

void check_file(const std::string& path, const char* what) {
  std::error_code ec;
  if (path.empty()) throw error(fmt::format("no {} file given", what));
  if (!std::filesystem::exists(path, ec)) throw error(fmt::format("{} file '{}' does not exist", what, path));
  if (std::filesystem::is_directory(path, ec))
    throw error(fmt::format("{} file '{}' is a directory, not a file", what, path));
}

std::string engine_message(const cv::Exception& e) {
  std::string m = e.what();
  while (!m.empty() && (m.back() == '\n' || m.back() == ' ')) m.pop_back();
  return m;
}

detail::engine_choice cpu_choice() {
  return {{}, cv::dnn::DNN_BACKEND_OPENCV, cv::dnn::DNN_TARGET_CPU, "CPU"};
}

/// The process's resident memory in bytes, 0 when it cannot be read.
std::size_t resident_bytes() {
  std::ifstream statm("/proc/self/statm");
  std::size_t pages = 0, resident = 0;
  if (!(statm >> pages >> resident)) return 0;
  return resident * static_cast<std::size_t>(::sysconf(_SC_PAGESIZE));
}

std::string shape_text(const cv::dnn::MatShape& s) {
  std::string t;
  for (std::size_t i = 0; i < s.size(); ++i) t += (i ? " x " : "") + std::to_string(s[i]);
  return t;
}

}  // namespace

void softmax_rows(cv::Mat& m) {
  CV_Assert(m.type() == CV_32F && m.dims == 2);
  for (int r = 0; r < m.rows; ++r) {
    float* v = m.ptr<float>(r);
    float top = v[0];
    for (int c = 1; c < m.cols; ++c) top = std::max(top, v[c]);
    double sum = 0;
    for (int c = 0; c < m.cols; ++c) sum += (v[c] = std::exp(v[c] - top));
    for (int c = 0; c < m.cols; ++c) v[c] = static_cast<float>(v[c] / sum);
  }
}

struct net::impl {
  std::string prototxt, caffemodel;
  net_output output;
  std::array<int, 4> shape{};
  cv::dnn::Net engine;
  cv::Mat zeros;
  std::uint64_t applied_generation = 0;
  detail::engine_choice applied;  // what the engine is set to
  std::size_t loaded_bytes = 0;

  std::string files() const { return fmt::format("network '{}' with weights '{}'", prototxt, caffemodel); }

  cv::Mat run(const cv::Mat& input) {
    engine.setInput(input, "data");
    cv::Mat out = engine.forward(output.blob);
    const int rows = out.dims > 0 ? out.size[0] : 0;
    if (rows <= 0) throw error(fmt::format("{} gave an empty output '{}'", files(), output.blob));
    // Copy out of the engine's buffer, which the next pass overwrites.
    cv::Mat result = out.reshape(1, rows).clone();
    if (output.softmax) softmax_rows(result);
    return result;
  }

  void set_engine(const detail::engine_choice& choice) {
    engine.setPreferableBackend(choice.backend);
    engine.setPreferableTarget(cv::dnn::DNN_TARGET_CPU);  // drops buffers of a previous device
    engine.setPreferableTarget(choice.target);
    applied = choice;
  }

  void sync_device() {
    const std::uint64_t generation = detail::engine_generation();
    if (generation == applied_generation) return;
    const detail::engine_choice choice = detail::current_engine();
    applied_generation = generation;
    if (choice.backend == applied.backend && choice.target == applied.target && choice.selection == applied.selection)
      return;
    set_engine(choice);
    try {
      run(zeros);
    } catch (const cv::Exception& e) {
      throw error(fmt::format("{} cannot run on {}: {}", files(), choice.name, engine_message(e)));
    }
    if (choice.target == cv::dnn::DNN_TARGET_CPU) return;
    // OpenCV switches a network to the CPU with no more than a log line when the device does not
    // suit it; every layer then carries the target it really runs on.
    const int last = engine.getLayerId(output.blob);
    if (engine.getLayer(last)->preferableTarget != choice.target) {
      set_engine(cpu_choice());
      detail::engine_fell_back(fmt::format("OpenCV ran {} on the CPU instead of {}", files(), choice.name));
    }
  }
};

net::net(const std::string& prototxt, const std::string& caffemodel, int data_size, net_output output)
    : impl_(new impl) {
  quiet_engine_logging();
  check_file(prototxt, "network definition");
  check_file(caffemodel, "weights");
  if (data_size <= 0) throw error(fmt::format("data_size must be a positive number of pixels, got {}", data_size));
  impl& d = *impl_;
  const std::size_t resident_before = resident_bytes();
  d.prototxt = prototxt;
  d.caffemodel = caffemodel;
  d.output = std::move(output);
  try {
    d.engine = cv::dnn::readNetFromCaffe(prototxt, caffemodel);
  } catch (const cv::Exception& e) {
    throw error(fmt::format("cannot load {}: {}", d.files(), engine_message(e)));
  }
  if (d.engine.empty()) throw error(fmt::format("cannot load {}: it has no layers", d.files()));
  // Layer 0 is OpenCV's input layer; its outputs are the network's inputs.
  if (d.engine.getLayer(0)->outputNameToIndex("data") < 0)
    throw error(fmt::format("network definition '{}' has no input 'data'", prototxt));
  if (d.engine.getLayerId(d.output.blob) < 0) {
    const auto outputs = d.engine.getUnconnectedOutLayersNames();
    throw error(fmt::format("network definition '{}' has no output '{}'; its outputs: {} (option {} names the "
                            "layer to read)",
                            prototxt, d.output.blob, fmt::join(outputs, ", "), output_blob_field));
  }

  // The declared input shape, read before any pass changes it, gives the channel count and
  // explains a data_size misfit.
  cv::dnn::MatShape declared;
  try {
    std::vector<cv::dnn::MatShape> in, out;
    d.engine.getLayerShapes(cv::dnn::MatShape(), 0, in, out);
    if (out.size() == 1) declared = out[0];
  } catch (const cv::Exception&) {
  }
  const int channels = declared.size() == 4 ? declared[1] : 3;
  if (channels != 1 && channels != 3)
    throw error(fmt::format("network definition '{}' declares its input 'data' {}: only 1 (grey) or 3 (colour) "
                            "channels are supported",
                            prototxt, shape_text(declared)));
  d.shape = {1, channels, data_size, data_size};

  d.zeros = cv::Mat(4, d.shape.data(), CV_32F, cv::Scalar(0));
  d.set_engine(cpu_choice());
  try {
    d.run(d.zeros);
  } catch (const cv::Exception& e) {
    const cv::dnn::MatShape wanted(d.shape.begin(), d.shape.end());
    const std::string hint = !declared.empty() && declared != wanted
                                 ? fmt::format(" (its input 'data' is declared {}: check data_size)", shape_text(declared))
                                 : "";
    throw error(fmt::format("{} fails on a {} input{}: {}", d.files(), shape_text(wanted), hint, engine_message(e)));
  }
  // Later passes follow the process-wide selection, whatever it is now.
  d.applied_generation = ~std::uint64_t{0};

  // What the load added to the process; at least what OpenCV counts for weights and buffers (a
  // load can reuse memory the process freed before, which the resident size then misses).
  const std::size_t resident_after = resident_bytes();
  std::size_t weights = 0, blobs = 0;
  try {
    d.engine.getMemoryConsumption(cv::dnn::MatShape(d.shape.begin(), d.shape.end()), weights, blobs);
  } catch (const cv::Exception&) {
  }
  d.loaded_bytes = std::max(resident_after > resident_before ? resident_after - resident_before : 0, weights + blobs);
}

net::~net() = default;

std::array<int, 4> net::input_shape() const noexcept { return impl_->shape; }

cv::Mat net::forward(const cv::Mat& input) {
  const auto& s = impl_->shape;
  if (input.type() != CV_32F || input.dims != 4 || input.size[0] < 1 || input.size[1] != s[1] ||
      input.size[2] != s[2] || input.size[3] != s[3])
    throw error(fmt::format("network input must be an N x {} x {} x {} float32 blob", s[1], s[2], s[3]));
  impl_->sync_device();
  try {
    return impl_->run(input);
  } catch (const cv::Exception& e) {
    throw error(fmt::format("{} failed on {}: {}", impl_->files(), impl_->applied.name, engine_message(e)));
  }
}

void net::apply_device() { impl_->sync_device(); }

std::size_t net::loaded_bytes() const noexcept { return impl_->loaded_bytes; }

std::unique_ptr<net> net::load_again() const {
  return std::make_unique<net>(impl_->prototxt, impl_->caffemodel, impl_->shape[2], impl_->output);
}

}  // namespace cls_pred
