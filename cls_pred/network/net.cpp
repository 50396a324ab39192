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

#include "cls_pred/caffe/net_reader.h"
#include "cls_pred/caffe/onnx_export.h"
#include "cls_pred/common/file_bytes.h"
#include "cls_pred/errors.h"
#include "cls_pred/native/precision.h"
#include "cls_pred/native/threads.h"
#include "cls_pred/network/device.h"
#include "cls_pred/network/input_settings.h"
#include "cls_pred/network/native_net.h"
#include "cls_pred/network/onnx_model.h"
#include "cls_pred/network/transformer.h"

namespace cls_pred {
namespace {

// OpenCV's own log lines go to errors only, unless the user chose a level for them.
void quiet_engine_logging() {
  static std::once_flag once;
  std::call_once(once, [] {
    if (!std::getenv("OPENCV_LOG_LEVEL")) cv::utils::logging::setLogLevel(cv::utils::logging::LOG_LEVEL_ERROR);
  });
}

bool check_file(const std::string& path, const char* what) {
  std::error_code ec;
  if (path.empty()) throw error(fmt::format("no {} file given", what));
  if (!std::filesystem::exists(path, ec)) throw error(fmt::format("{} file '{}' does not exist", what, path));
  if (std::filesystem::is_directory(path, ec))
    throw error(fmt::format("{} file '{}' is a directory, not a file", what, path));
  return true;
}

// A Caffe model is a definition and its weights; an ONNX model, recognised by its content, comes
// alone to either (it is left in `caffemodel`, with `prototxt` empty).
void resolve_model_files(std::string& prototxt, std::string& caffemodel) {
  const bool def_onnx = !prototxt.empty() && check_file(prototxt, "network definition") && is_onnx_file(prototxt);
  const bool net_onnx = !caffemodel.empty() && check_file(caffemodel, "weights") && is_onnx_file(caffemodel);
  if (def_onnx || net_onnx) {
    const std::string& model = net_onnx ? caffemodel : prototxt;
    const std::string& other = net_onnx ? prototxt : caffemodel;
    if (!other.empty() && other != model)
      throw error(fmt::format("ONNX model '{}' holds its network and weights: give it alone (option caffemodel, "
                              "--net), not with '{}'",
                              model, other));
    caffemodel = model;
    prototxt.clear();
    return;
  }
  check_file(prototxt, "network definition");
  check_file(caffemodel, "weights");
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


// What an engine makes of the model files: OpenCV's network, the input it is fed through, the
// shape it declares for that input (empty when none), the value a pass reads for the output
// asked (empty when the model has no such output) and the outputs it has, for the error.
struct loaded_model {
  cv::dnn::Net dnn;
  std::string input = "data";
  cv::dnn::MatShape declared;
  std::string output_value;
  std::vector<std::string> outputs;
  // The ONNX model the importer read (engine onnx): a worker's copy is imported from it again,
  // with no second read or conversion of the model files.
  std::shared_ptr<const std::string> onnx;
};

// An ONNX model in memory: OpenCV's ONNX importer (unless `read_engine` is false: the model's
// declaration only), fed through the model's only input, read from its only output unless
// `output` names one. The imported model's bytes are kept for the copies of load_again.
loaded_model load_onnx(std::string bytes, const std::string& source, const net_output& output,
                       bool read_engine = true) {
  const onnx_model_info info = describe_onnx(bytes, source);
  if (info.inputs.size() != 1) {
    std::vector<std::string> names;
    for (const auto& i : info.inputs) names.push_back(tensor_text(i));
    throw error(fmt::format("ONNX model '{}' has {} inputs ({}): only models of one image input are supported", source,
                            info.inputs.size(), fmt::join(names, ", ")));
  }
  loaded_model m;
  m.input = info.inputs[0].name;
  if (info.inputs[0].dims.size() == 4)
    for (const std::int64_t d : info.inputs[0].dims) m.declared.push_back(d > 0 ? static_cast<int>(d) : -1);
  for (const auto& o : info.outputs) m.outputs.push_back(o.name);
  if (!output.named && m.outputs.size() != 1)
    throw error(fmt::format("ONNX model '{}' has {} outputs ({}): option {} names the one to read", source,
                            m.outputs.size(), fmt::join(m.outputs, ", "), output_blob_field));
  const std::string wanted = output.named ? output.blob : m.outputs[0];
  if (std::find(m.outputs.begin(), m.outputs.end(), wanted) != m.outputs.end()) m.output_value = wanted;
  if (read_engine) {
    m.onnx = std::make_shared<const std::string>(std::move(bytes));
    m.dnn = cv::dnn::readNetFromONNX(m.onnx->data(), m.onnx->size());
  }
  return m;
}

// Engine onnx on a Caffe model: our reader, the converter, OpenCV's ONNX importer, in memory.
// The layer asked for is made the graph's output (OpenCV reads graph outputs by name); a name
// that is no layer leaves the net's own outputs, for the error.
loaded_model load_converted(const std::string& prototxt, const std::string& caffemodel, const net_output& output) {
  const caffe_pb::NetParameter net = caffe::read_net(prototxt, caffemodel);
  loaded_model m;
  bool has_layer = false;
  for (const auto& layer : net.layer()) {
    has_layer = has_layer || layer.name() == output.blob;
    // Every input is an Input layer; "data"'s shape gives the channel count (a Caffe input is
    // reshaped to data_size, as the caffe engine does).
    if (layer.type() == "Input" && layer.top_size() > 0 && layer.top(0) == "data" && layer.input_param().shape_size() > 0 &&
        layer.input_param().shape(0).dim_size() == 4 && m.declared.empty())
      for (const std::int64_t d : layer.input_param().shape(0).dim()) m.declared.push_back(static_cast<int>(d));
  }
  caffe::onnx_export converted =
      caffe::export_onnx(net, prototxt, has_layer ? std::vector<std::string>{output.blob} : std::vector<std::string>{});
  m.outputs = converted.outputs;
  if (has_layer) m.output_value = converted.outputs.at(0);
  m.onnx = std::make_shared<const std::string>(std::move(converted.model));
  m.dnn = cv::dnn::readNetFromONNX(m.onnx->data(), m.onnx->size());
  return m;
}

loaded_model load_caffe(const std::string& prototxt, const std::string& caffemodel, const net_output& output) {
  loaded_model m;
  m.dnn = cv::dnn::readNetFromCaffe(prototxt, caffemodel);
  if (m.dnn.empty()) return m;
  if (m.dnn.getLayerId(output.blob) >= 0) m.output_value = output.blob;
  m.outputs = m.dnn.getUnconnectedOutLayersNames();
  // The declared input shape, read before any pass changes it, gives the channel count and
  // explains a data_size misfit. Layer 0 is OpenCV's input layer.
  try {
    std::vector<cv::dnn::MatShape> in, out;
    m.dnn.getLayerShapes(cv::dnn::MatShape(), 0, in, out);
    if (out.size() == 1) m.declared = out[0];
  } catch (const cv::Exception&) {
  }
  return m;
}

/// The engine seam: every engine turns the model files into one loaded_model. An ONNX model
/// needs no Caffe importer, so every engine reads it the same way.
loaded_model load_model(const std::string& engine, const std::string& prototxt, const std::string& weights,
                        const net_output& output) {
  if (prototxt.empty()) return load_onnx(file_bytes(weights, "ONNX model"), weights, output);
  if (engine == "caffe") return load_caffe(prototxt, weights, output);
  return load_converted(prototxt, weights, output);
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
  std::string prototxt, caffemodel;  // prototxt empty: caffemodel is an ONNX model
  std::string engine_name;
  std::string input;
  net_output output;
  std::string read_value;  // the engine's name for the output asked
  std::array<int, 4> shape{};
  cv::dnn::Net engine;
  cv::Mat zeros;
  std::uint64_t applied_generation = 0;
  detail::engine_choice applied;  // what the engine is set to
  std::size_t loaded_bytes = 0;
  std::unique_ptr<native_net> native;  // engine native, in place of `engine`
  net_compute compute;
  std::shared_ptr<const std::string> onnx;  // the ONNX model `engine` was imported from, if any

  /// What a copy for another thread shares with this network: files, settings and input.
  std::unique_ptr<impl> settings_copy() const {
    auto d = std::make_unique<impl>();
    d->prototxt = prototxt, d->caffemodel = caffemodel, d->engine_name = engine_name, d->output = output;
    d->compute = compute;
    d->input = input, d->read_value = read_value, d->onnx = onnx;
    d->shape = shape, d->zeros = zeros, d->applied = applied, d->loaded_bytes = loaded_bytes;
    d->applied_generation = ~std::uint64_t{0};
    return d;
  }

  std::string files() const {
    if (prototxt.empty()) return fmt::format("ONNX model '{}'", caffemodel);
    return fmt::format("network '{}' with weights '{}'", prototxt, caffemodel);
  }
  const std::string& definition() const { return prototxt.empty() ? caffemodel : prototxt; }

  cv::Mat run(const cv::Mat& input_blob) {
    if (native) {
      cv::Mat result = native->run(input_blob);
      if (output.softmax) softmax_rows(result);
      return result;
    }
    engine.setInput(input_blob, input);
    cv::Mat out = engine.forward(read_value);
    const int rows = out.dims > 0 ? out.size[0] : 0;
    if (rows <= 0) throw error(fmt::format("{} gave an empty output '{}'", files(), output.blob));
    // Copy out of the engine's buffer, which the next pass overwrites.
    cv::Mat result = out.reshape(1, rows).clone();
    if (output.softmax) softmax_rows(result);
    return result;
  }

  // The warm-up pass of engine native, which plans on the CPU when it loads. It runs on the one
  // thread the load planned for: a parallel run's workers never use a wider plan, and a
  // sequential run makes its own on its first image.
  void start_native() {
    zeros = cv::Mat(4, shape.data(), CV_32F, cv::Scalar(0));
    applied = cpu_choice();
    {
      const native::one_thread_here one_thread;
      run(zeros);
    }
    applied_generation = ~std::uint64_t{0};
    loaded_bytes = native->loaded_bytes();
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
    if (native) {
      // oneDNN's kernels here are the CPU's; GPU mode must not pass for what runs.
      if (!choice.selection.cpu)
        throw error(fmt::format("{}: engine native runs on the CPU only, not on {} (option force_cpu 1 selects the "
                                "CPU)",
                                files(), choice.name));
      applied = choice;
      return;
    }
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
    const int last = engine.getLayerId(read_value);
    if (engine.getLayer(last)->preferableTarget != choice.target) {
      set_engine(cpu_choice());
      detail::engine_fell_back(fmt::format("OpenCV ran {} on the CPU instead of {}", files(), choice.name));
    }
  }
};

net::net(const std::string& prototxt, const std::string& caffemodel, int data_size, net_output output,
         std::string engine, net_compute compute)
    : impl_(new impl) {
  quiet_engine_logging();
  impl& d = *impl_;
  d.prototxt = prototxt;
  d.caffemodel = caffemodel;
  resolve_model_files(d.prototxt, d.caffemodel);
  if (data_size <= 0) throw error(fmt::format("data_size must be a positive number of pixels, got {}", data_size));
  if (!is_engine(engine))
    throw error(fmt::format("option {} must be one of {}, got '{}'", engine_field, engine_names_text(), engine));
  const std::size_t resident_before = resident_bytes();
  d.engine_name = std::move(engine);
  d.output = std::move(output);
  d.compute = std::move(compute);
  const bool native = d.engine_name == "native";
  if (!native && d.compute.type != "float32")
    throw error(fmt::format("compute type {} needs engine native, not {}", d.compute.type, d.engine_name));
  const auto type = native::compute_type_named(d.compute.type);
  if (!type)
    throw error(fmt::format("compute type must be one of {}, got '{}'", native::compute_type_names(), d.compute.type));
  const native::precision precision{*type, d.compute.calibration};
  if (native && !d.prototxt.empty()) {
    d.native = std::make_unique<native_net>(d.prototxt, d.caffemodel, data_size, d.output, d.files(), precision);
    d.shape = d.native->input_shape();
    d.start_native();
    return;
  }
  loaded_model m;
  std::string onnx_bytes;  // an ONNX model for engine native, which reads it itself
  try {
    if (native) {
      onnx_bytes = file_bytes(d.caffemodel, "ONNX model");
      m = load_onnx(onnx_bytes, d.caffemodel, d.output, false);
    } else {
      m = load_model(d.engine_name, d.prototxt, d.caffemodel, d.output);
    }
  } catch (const cv::Exception& e) {
    throw error(fmt::format("cannot load {}: {}", d.files(), engine_message(e)));
  } catch (const error& e) {
    throw error(fmt::format("cannot load {}: {}", d.files(), e.what()));
  }
  d.engine = m.dnn;
  d.input = m.input;
  d.onnx = std::move(m.onnx);
  if (!native && d.engine.empty()) throw error(fmt::format("cannot load {}: it has no layers", d.files()));
  // Layer 0 is OpenCV's input layer; its outputs are the network's inputs.
  if (!d.prototxt.empty() && d.engine.getLayer(0)->outputNameToIndex("data") < 0)
    throw error(fmt::format("network definition '{}' has no input 'data'", d.prototxt));
  if (m.output_value.empty())
    throw error(fmt::format("{} '{}' has no output '{}'; its outputs: {} (option {} names the {} to read)",
                            d.prototxt.empty() ? "ONNX model" : "network definition", d.definition(), d.output.blob,
                            fmt::join(m.outputs, ", "), output_blob_field, d.prototxt.empty() ? "output" : "layer"));
  d.read_value = m.output_value;

  const cv::dnn::MatShape& declared = m.declared;
  const int channels = declared.size() == 4 ? declared[1] : 3;
  if (channels != 1 && channels != 3)
    throw error(fmt::format("network definition '{}' declares its input '{}' {}: only 1 (grey) or 3 (colour) "
                            "channels are supported",
                            d.definition(), d.input, shape_text(declared)));
  d.shape = {1, channels, data_size, data_size};
  // An ONNX model fixes the size it was made for (a Caffe definition's input_dim is reshaped).
  if (d.prototxt.empty() && declared.size() == 4 && declared[2] > 0 && declared[3] > 0 &&
      (declared[2] != data_size || declared[3] != data_size))
    throw error(fmt::format("{} takes its input '{}' as {}: data_size must be {}, got {}", d.files(), d.input,
                            shape_text(declared), declared[2] == declared[3] ? std::to_string(declared[2]) :
                            fmt::format("{} x {} (it takes square pieces only)", declared[2], declared[3]),
                            data_size));

  if (native) {
    d.native = std::make_unique<native_net>(onnx_bytes, d.shape, d.read_value, d.caffemodel, d.files(), precision);
    d.start_native();
    return;
  }
  d.zeros = cv::Mat(4, d.shape.data(), CV_32F, cv::Scalar(0));
  d.set_engine(cpu_choice());
  try {
    d.run(d.zeros);
  } catch (const cv::Exception& e) {
    const cv::dnn::MatShape wanted(d.shape.begin(), d.shape.end());
    const std::string hint = !declared.empty() && declared != wanted
                                 ? fmt::format(" (its input '{}' is declared {}: check data_size)", d.input,
                                               shape_text(declared))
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

cv::Mat net::forward(const transformer& input, const cv::Mat& image) {
  if (input.input_shape() != impl_->shape)
    throw error(fmt::format("the transformer's input {} is not the network's {}",
                            fmt::join(input.input_shape(), " x "), fmt::join(impl_->shape, " x ")));
  if (!impl_->native) return forward(input.preprocess("data", image));
  impl_->sync_device();
  cv::Mat result = impl_->native->run_filled([&](float* in) { input.preprocess_into("data", image, in); });
  if (impl_->output.softmax) softmax_rows(result);
  return result;
}

void net::apply_device() { impl_->sync_device(); }

std::size_t net::loaded_bytes() const noexcept { return impl_->loaded_bytes; }

std::unique_ptr<net> net::load_again() const {
  if (impl_->native || impl_->onnx) {
    std::unique_ptr<net> copy(new net);
    copy->impl_ = impl_->settings_copy();
    impl& d = *copy->impl_;
    if (impl_->native) {
      d.native = impl_->native->again();
      return copy;
    }
    // The same model through the importer again: the checks and the warm-up of the first load
    // hold for it, so the copy only needs its own buffers on the CPU.
    try {
      d.engine = cv::dnn::readNetFromONNX(d.onnx->data(), d.onnx->size());
      d.set_engine(cpu_choice());
      d.run(d.zeros);
    } catch (const cv::Exception& e) {
      throw error(fmt::format("cannot load {} again: {}", d.files(), engine_message(e)));
    }
    d.applied_generation = ~std::uint64_t{0};
    return copy;
  }
  return std::make_unique<net>(impl_->prototxt, impl_->caffemodel, impl_->shape[2], impl_->output, impl_->engine_name,
                               impl_->compute);
}

const std::string& net::engine() const noexcept { return impl_->engine_name; }

const native::network* net::native_network() const noexcept {
  return impl_->native ? &impl_->native->network() : nullptr;
}

void net::record_ranges(native::range_recorder* r) {
  if (!impl_->native)
    throw error(fmt::format("{}: value ranges are recorded by engine native only, not by {}", impl_->files(),
                            impl_->engine_name));
  impl_->native->record_ranges(r);
}

}  // namespace cls_pred
