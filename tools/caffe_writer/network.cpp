/*
 * Builds a linear Caffe network layer by layer and renders it twice, as prototxt text and as
 * binary caffemodel bytes. Each add method checks its arguments, appends a layer through push and,
 * where the layer changes the size, updates shape_, the running C x H x W output that later layers
 * are checked against. The order of the add calls is therefore the order of the network. Both
 * renderers walk the same layer list, so a layer's text parameters and its numeric fields have to
 * state the same values.
 */
#include "caffe_writer/network.h"

#include <algorithm>
#include <fstream>
#include <functional>
#include <numeric>
#include <sstream>
#include <stdexcept>

#include "caffe_writer/wire.h"

namespace caffe_writer {

namespace {

// Field numbers of caffe.proto's public definition.
namespace net_f { constexpr int name = 1, layer = 100, input = 3, input_shape = 8; }
namespace layer_f {
constexpr int name = 1, type = 2, bottom = 3, top = 4, blobs = 7;
constexpr int convolution_param = 106, inner_product_param = 117, pooling_param = 121, input_param = 143;
}  // namespace layer_f
namespace blob_f { constexpr int data = 5, shape = 7; }
namespace shape_f { constexpr int dim = 1; }
namespace input_f { constexpr int shape = 1; }
namespace ip_f { constexpr int num_output = 1, bias_term = 2; }
namespace conv_f { constexpr int num_output = 1, bias_term = 2, pad = 3, kernel_size = 4, stride = 6; }
namespace pool_f { constexpr int pool = 1, kernel_size = 2, stride = 3; }

// Empty dims give a message without a dim field, not a packed field of length zero.
message shape_message(const std::vector<std::int64_t>& dims) {
  message m;
  if (!dims.empty()) m.add_packed_int64(shape_f::dim, dims);
  return m;
}

std::string shape_text(const std::vector<std::int64_t>& dims) {
  std::string text = "shape {";
  for (auto d : dims) text += " dim: " + std::to_string(d);
  return text + " }";
}

// The product starts from a 64-bit 1, so the multiplication is done in 64 bits and an empty list
// gives 1.
std::int64_t product(const std::vector<std::int64_t>& dims) {
  return std::accumulate(dims.begin(), dims.end(), std::int64_t{1}, std::multiplies<>());
}

void check(bool ok, const std::string& layer, const std::string& what) {
  if (!ok) throw std::invalid_argument("caffe_writer: layer \"" + layer + "\": " + what);
}

}  // namespace

// shape_ drops the batch size: 1 x 3 x 64 x 64 is tracked as 3 x 64 x 64. An empty input shape is
// accepted only with the input_fields style, and shape_ then stays empty, which means the size is
// not known yet.
network::network(std::vector<std::int64_t> input_shape, std::string input_name, input_style style)
    : input_shape_(std::move(input_shape)), input_name_(std::move(input_name)), style_(style) {
  if (input_shape_.size() == 4) shape_.assign(input_shape_.begin() + 1, input_shape_.end());
  else if (!(input_shape_.empty() && style_ == input_style::input_fields))
    throw std::invalid_argument("caffe_writer: the input shape must be N x C x H x W");
}

// Chains the layers: the new one reads the top of the last one, or the network input if it is the
// first, and its own top carries its name. The blobs and parameters start empty, and the caller
// fills them in through the returned reference.
network::layer& network::push(const std::string& name, const std::string& type) {
  check(!name.empty(), name, "a layer needs a name");
  layer l{name, type, layers_.empty() ? input_name_ : layers_.back().top, name, {}, {}, 0, {}};
  layers_.push_back(std::move(l));
  return layers_.back();
}

network& network::add_inner_product(const std::string& name, int num_output, std::vector<float> weights,
                                    std::vector<float> bias) {
  check(num_output > 0, name, "num_output must be positive");
  check(!weights.empty() && weights.size() % num_output == 0, name, "weights must be num_output rows");
  // The input count follows from the weights: 12 values with num_output 3 are 3 rows of 4 inputs.
  const auto inputs = static_cast<std::int64_t>(weights.size() / num_output);
  // While the shape is unknown any row length passes; otherwise a row must cover the whole
  // flattened input, such as 3 * 64 * 64 = 12288 values.
  check(shape_.empty() || inputs == product(shape_), name,
        "each weight row needs " + std::to_string(product(shape_)) + " values");
  check(bias.empty() || bias.size() == static_cast<std::size_t>(num_output), name, "bias needs num_output values");
  // Noted before the bias vector is moved into its blob, since the moved-from vector can't be
  // relied on afterwards.
  const bool has_bias = !bias.empty();
  // The argument checks come before push, so a rejected call leaves the layer list as it was.
  auto& l = push(name, "InnerProduct");
  l.blobs.push_back({{num_output, inputs}, std::move(weights)});
  if (has_bias) l.blobs.push_back({{num_output}, std::move(bias)});
  l.param_field = layer_f::inner_product_param;
  l.params = {{ip_f::num_output, num_output}, {ip_f::bias_term, has_bias}};
  l.param_text = "inner_product_param { num_output: " + std::to_string(num_output) +
                 " bias_term: " + (has_bias ? "true" : "false") + " }";
  // The output is kept as three dimensions, so a convolution or pooling can follow, and the size
  // is known from here on even if the input's was not.
  shape_ = {num_output, 1, 1};
  return *this;
}

network& network::add_convolution(const std::string& name, int num_output, int kernel, int stride, int pad,
                                  std::vector<float> weights, std::vector<float> bias) {
  check(num_output > 0 && kernel > 0 && stride > 0 && pad >= 0, name, "bad num_output, kernel, stride or pad");
  // Unlike an inner product, a convolution can't derive its channel count from the weights alone,
  // so an unknown shape is refused.
  check(shape_.size() == 3, name, "a convolution needs a declared input shape");
  const std::int64_t channels = shape_[0];
  check(weights.size() == static_cast<std::size_t>(num_output * channels * kernel * kernel), name,
        "weights must be num_output x " + std::to_string(channels) + " x kernel x kernel");
  check(bias.empty() || bias.size() == static_cast<std::size_t>(num_output), name, "bias needs num_output values");
  // The division rounds down: height 5 with kernel 2, stride 2 and no padding gives (5 - 2) / 2 +
  // 1 = 2.
  const std::int64_t h = (shape_[1] + 2 * pad - kernel) / stride + 1, w = (shape_[2] + 2 * pad - kernel) / stride + 1;
  check(h > 0 && w > 0, name, "the kernel does not fit the input");
  const bool has_bias = !bias.empty();
  auto& l = push(name, "Convolution");
  l.blobs.push_back({{num_output, channels, kernel, kernel}, std::move(weights)});
  if (has_bias) l.blobs.push_back({{num_output}, std::move(bias)});
  l.param_field = layer_f::convolution_param;
  l.params = {{conv_f::num_output, num_output}, {conv_f::bias_term, has_bias}, {conv_f::pad, pad},
              {conv_f::kernel_size, kernel}, {conv_f::stride, stride}};
  l.param_text = "convolution_param { num_output: " + std::to_string(num_output) +
                 " bias_term: " + (has_bias ? "true" : "false") + " pad: " + std::to_string(pad) +
                 " kernel_size: " + std::to_string(kernel) + " stride: " + std::to_string(stride) + " }";
  shape_ = {num_output, h, w};
  return *this;
}

network& network::add_pooling(const std::string& name, pool_method method, int kernel, int stride) {
  check(kernel > 0 && stride > 0, name, "bad kernel or stride");
  auto& l = push(name, "Pooling");
  l.param_field = layer_f::pooling_param;
  // The binary form carries the enum's numeric value while the text spells out the name, so the
  // enumerators must match Caffe's numbering.
  l.params = {{pool_f::pool, static_cast<int>(method)}, {pool_f::kernel_size, kernel}, {pool_f::stride, stride}};
  l.param_text = std::string("pooling_param { pool: ") + (method == pool_method::max ? "MAX" : "AVE") +
                 " kernel_size: " + std::to_string(kernel) + " stride: " + std::to_string(stride) + " }";
  // With an unknown shape the layer is still added, and the shape stays unknown.
  if (shape_.size() == 3) {
    // Caffe rounds the pooled size up.
    auto pooled = [&](std::int64_t n) { return (std::max<std::int64_t>(n - kernel, 0) + stride - 1) / stride + 1; };
    // Size 5 with kernel 2 and stride 2 pools to (3 + 1) / 2 + 1 = 3, where a convolution would
    // give 2. A kernel larger than the input gives 1, because the difference is held at 0.
    shape_ = {shape_[0], pooled(shape_[1]), pooled(shape_[2])};
  }
  return *this;
}

// The layer writes to a top of its own instead of working in place; shape_ is left alone because
// the size does not change.
network& network::add_relu(const std::string& name) {
  push(name, "ReLU");
  return *this;
}

network& network::add_softmax(const std::string& name) {
  push(name, "Softmax");
  return *this;
}

std::string network::prototxt() const {
  std::ostringstream out;
  out << "name: \"tiny\"\n";
  if (style_ == input_style::input_fields) {
    out << "input: \"" << input_name_ << "\"\n";
    // An undeclared input shape is left out here and in the caffemodel alike, leaving just the
    // input's name.
    if (!input_shape_.empty()) out << "input_" << shape_text(input_shape_) << "\n";
  } else {
    // In this style the input is a layer of its own, whose top is the name that the first pushed
    // layer reads as its bottom.
    out << "layer {\n  name: \"" << input_name_ << "\"\n  type: \"Input\"\n  top: \"" << input_name_
        << "\"\n  input_param { " << shape_text(input_shape_) << " }\n}\n";
  }
  for (const auto& l : layers_) {
    out << "layer {\n  name: \"" << l.name << "\"\n  type: \"" << l.type << "\"\n  bottom: \"" << l.bottom
        << "\"\n  top: \"" << l.top << "\"\n";
    if (!l.param_text.empty()) out << "  " << l.param_text << "\n";
    out << "}\n";
  }
  return out.str();
}

// Messages are built from the inside out, since a nested message is added to its parent once it is
// complete: blobs and parameters into a layer, then the layer into the net.
std::string network::caffemodel() const {
  message net;
  net.add_string(net_f::name, "tiny");
  if (style_ == input_style::input_fields) {
    net.add_string(net_f::input, input_name_);
    if (!input_shape_.empty()) net.add_message(net_f::input_shape, shape_message(input_shape_));
  } else {
    message input;
    input.add_string(layer_f::name, input_name_).add_string(layer_f::type, "Input").add_string(layer_f::top, input_name_);
    input.add_message(layer_f::input_param, message().add_message(input_f::shape, shape_message(input_shape_)));
    net.add_message(net_f::layer, input);
  }
  for (const auto& l : layers_) {
    message m;
    m.add_string(layer_f::name, l.name).add_string(layer_f::type, l.type);
    m.add_string(layer_f::bottom, l.bottom).add_string(layer_f::top, l.top);
    for (const auto& b : l.blobs) {
      message blob;
      blob.add_packed_floats(blob_f::data, b.data);
      blob.add_message(blob_f::shape, shape_message(b.shape));
      m.add_message(layer_f::blobs, blob);
    }
    // A param_field of 0, as push sets it, marks a layer without parameters, such as ReLU or
    // Softmax, and no parameter message is written.
    if (l.param_field) {
      message p;
      // The flags and sizes share one list of numbers, so bias_term goes out as 0 or 1.
      for (const auto& [field, value] : l.params) p.add_varint(field, static_cast<std::uint64_t>(value));
      m.add_message(l.param_field, p);
    }
    net.add_message(net_f::layer, m);
  }
  return net.bytes();
}

void network::write(const std::string& prototxt_path, const std::string& caffemodel_path) const {
  auto save = [](const std::string& path, const std::string& bytes) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    // Closing before the test makes errors from the final flush count as well.
    out.close();
    if (!out) throw std::runtime_error("caffe_writer: cannot write " + path);
  };
  // The prototxt is saved first, so it remains on disk if saving the caffemodel throws.
  save(prototxt_path, prototxt());
  save(caffemodel_path, caffemodel());
}

}  // namespace caffe_writer
