#include "cls_pred/network/native_net.h"

#include <malloc.h>

#include <algorithm>
#include <cstdint>
#include <set>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "cls_pred/caffe/net_reader.h"
#include "cls_pred/errors.h"
#include "cls_pred/native/model.h"
#include "cls_pred/native/onnx_import.h"
#include "cls_pred/native/precision.h"
#include "cls_pred/native/threads.h"
#include "cls_pred/network/input_settings.h"
#include "cls_pred/network/net.h"

namespace cls_pred {
namespace {

/// The layers whose results no later layer reads, as OpenCV lists a network's outputs.
std::vector<std::string> unread_layers(const caffe_pb::NetParameter& net) {
  std::vector<std::string> names;
  for (int i = 0; i < net.layer_size(); ++i) {
    std::set<std::string> tops(net.layer(i).top().begin(), net.layer(i).top().end());
    bool read = false;
    for (int j = i + 1; j < net.layer_size() && !read; ++j)
      for (const auto& b : net.layer(j).bottom()) read = read || tops.count(b);
    if (!read) names.push_back(net.layer(i).name());
  }
  return names;
}

bool has_layer_or_blob(const caffe_pb::NetParameter& net, const std::string& name) {
  for (const auto& l : net.layer()) {
    if (l.name() == name) return true;
    if (std::find(l.top().begin(), l.top().end(), name) != l.top().end()) return true;
  }
  return false;
}

// Every network is planned for one thread at load: the plan a parallel run's busy workers use.
// Plans for more threads follow when an image first gets them.
constexpr int load_threads = 1;

// The file's weights stay while another thread count may still need a plan of its own.
void keep_or_release_weights(native::network& n) {
  if (native::usable_cores() == 1) n.release_source_weights();
}

// The file's bytes, its parse and the weights as read are freed once planned; malloc keeps such
// memory in the process unless asked, and the workers' activations do not reuse all of it.
void release_load_memory() { malloc_trim(0); }

}  // namespace

native_net::native_net(const std::string& prototxt, const std::string& caffemodel, int data_size,
                       const net_output& output, const std::string& files, const native::precision& compute) {
  caffe_pb::NetParameter net;
  try {
    net = caffe::read_net(prototxt, caffemodel);
  } catch (const error& e) {
    throw error(fmt::format("cannot load {}: {}", files, e.what()));
  }
  int inputs = 0;
  for (const auto& l : net.layer()) inputs += l.type() == "Input";
  if (net.layer_size() == 0 || net.layer(0).type() != "Input" || net.layer(0).top(0) != "data" || inputs != 1)
    throw error(fmt::format("network definition '{}' has no input 'data'", prototxt));
  if (!has_layer_or_blob(net, output.blob))
    throw error(fmt::format("network definition '{}' has no output '{}'; its outputs: {} (option {} names the layer "
                            "to read)",
                            prototxt, output.blob, fmt::join(unread_layers(net), ", "), output_blob_field));
  const auto& declared = net.layer(0).input_param().shape();
  const int channels = declared.size() == 1 && declared[0].dim_size() == 4 ? static_cast<int>(declared[0].dim(1)) : 3;
  if (channels != 1 && channels != 3)
    throw error(fmt::format("network definition '{}' declares its input 'data' {}: only 1 (grey) or 3 (colour) "
                            "channels are supported",
                            prototxt, fmt::join(declared[0].dim(), " x ")));
  shape_ = {1, channels, data_size, data_size};
  const bool other_size = declared.size() == 1 && declared[0].dim_size() == 4 &&
                          (declared[0].dim(2) != data_size || declared[0].dim(3) != data_size);
  // Kept apart: the network takes `net` over, and is gone again when its planning throws.
  const std::vector<std::int64_t> declared_dims =
      declared.size() == 1 ? std::vector<std::int64_t>(declared[0].dim().begin(), declared[0].dim().end())
                           : std::vector<std::int64_t>{};
  try {
    auto network = std::make_shared<native::network>(std::move(net), shape_, output.blob, prototxt, compute);
    runner_ = std::make_unique<native::runner>(network->plan(load_threads));
    keep_or_release_weights(*network);
    network_ = std::move(network);
    release_load_memory();
  } catch (const error& e) {
    // A misfit that only the declared size explains is named as the other engines name it.
    if (other_size)
      throw error(fmt::format("{} fails on a {} input (its input 'data' is declared {}: check data_size): {}", files,
                              fmt::join(shape_, " x "), fmt::join(declared_dims, " x "), e.what()));
    throw error(fmt::format("cannot load {} with engine native: {}", files, e.what()));
  }
}

native_net::native_net(const std::string& onnx, std::array<int, 4> shape, const std::string& output,
                       const std::string& source, const std::string& files, const native::precision& compute)
    : shape_(shape) {
  try {
    native::onnx_import model = native::import_onnx(onnx, shape, output, source);
    auto network = std::make_shared<native::network>(std::move(model.net), shape, model.output, source, compute);
    runner_ = std::make_unique<native::runner>(network->plan(load_threads));
    keep_or_release_weights(*network);
    network_ = std::move(network);
    release_load_memory();
  } catch (const error& e) {
    throw error(fmt::format("cannot load {} with engine native: {}", files, e.what()));
  }
}

native_net::~native_net() = default;

std::unique_ptr<native_net> native_net::again() const {
  std::unique_ptr<native_net> copy(new native_net);
  copy->network_ = network_;
  copy->shape_ = shape_;
  copy->runner_ = std::make_unique<native::runner>(network_->plan(load_threads));
  return copy;
}

// A network this small (CIFAR-10 quick: 0.2 MB of activations, a tenth of a millisecond a pass)
// runs faster on one thread than on a team: OpenMP's start and its barrier after every layer
// cost more than the layers. A fixed property of the network, so a run's results stay the same.
constexpr std::size_t spread_from_bytes = std::size_t{1} << 20;

int native_net::pass_threads() const noexcept {
  return runner_->activation_bytes() < spread_from_bytes ? load_threads : native::threads_per_pass();
}

native::runner& native_net::runner_for(int threads) {
  if (threads == load_threads) return *runner_;
  auto& r = wider_[threads];
  if (!r) {
    r = std::make_unique<native::runner>(network_->plan(threads));
    r->record_ranges(recorder_);
  }
  return *r;
}

cv::Mat native_net::run(const cv::Mat& input) {
  const int rows = input.size[0];
  cv::Mat out(rows, static_cast<int>(runner_->output_size()), CV_32F);
  const std::size_t image = runner_->input_size();
  for (int r = 0; r < rows; ++r) {
    const float* result = runner_for(pass_threads()).forward(input.ptr<float>() + r * image);
    std::copy(result, result + out.cols, out.ptr<float>(r));
  }
  return out;
}

cv::Mat native_net::run_filled(const std::function<void(float*)>& fill) {
  native::runner& r = runner_for(pass_threads());
  fill(r.input());
  cv::Mat out(1, static_cast<int>(r.output_size()), CV_32F);
  const float* result = r.forward();
  std::copy(result, result + out.cols, out.ptr<float>());
  return out;
}

std::size_t native_net::loaded_bytes() const noexcept { return runner_->activation_bytes(); }

void native_net::record_ranges(native::range_recorder* r) {
  runner_->record_ranges(r);
  for (auto& [threads, wider] : wider_) wider->record_ranges(r);
  recorder_ = r;
}

}  // namespace cls_pred
