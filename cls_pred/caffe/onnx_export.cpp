/*
 * Converts a normalised Caffe network into a serialized ONNX model, one layer at a time in file
 * order. The constructor counts the writers of each blob; run() then sends each layer through a
 * table of handlers. A handler looks up the ONNX values of its bottoms, works out the output
 * shape, adds nodes and constants, and records the new value and shape for its tops. These maps
 * are shared by the handlers, so a layer must come after those that produce its bottoms. Finally
 * run() picks the outputs and serializes the model.
 */
#include "cls_pred/caffe/onnx_export.h"

#include <onnx/onnx_pb.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <functional>
#include <numeric>
#include <set>
#include <stdexcept>
#include <utility>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "cls_pred/caffe/caffe.pb.h"
#include "cls_pred/caffe/shapes.h"
#include "cls_pred/errors.h"

namespace cls_pred::caffe {

namespace {

using shape_t = std::vector<std::int64_t>;
using layer_t = caffe_pb::LayerParameter;

// The number of values, saturating: shapes come from the prototxt, whatever it claims.
std::int64_t count_of(const shape_t& shape, std::size_t from = 0, std::size_t to = SIZE_MAX) {
  // The default `to` is cut back to the rank, meaning "up to the last axis". An empty range gives
  // 1. For 2 x 3 x 4 x 5, from 1 gives 60, and from 0 to 2 gives 6.
  to = std::min(to, shape.size());
  std::int64_t n = 1;
  for (std::size_t i = from; i < to; ++i)
    if (__builtin_mul_overflow(n, shape[i], &n)) return INT64_MAX;
  return n;
}

// OpenCV's blobs count their values in an int; nothing larger is a network anyone runs.
constexpr std::int64_t max_blob_values = INT32_MAX;
// Kernel, stride, pad and dilation far beyond any network, so that sizes stay far from overflow.
constexpr std::int64_t max_window = 1 << 16;

// {1, 3, 24, 24} gives "1 x 3 x 24 x 24"; an empty shape gives an empty string, hence the quotes
// around it in the errors.
std::string shape_text(const shape_t& shape) { return fmt::format("{}", fmt::join(shape, " x ")); }

// Builds the graph layer by layer; `blobs_` follows each Caffe blob to the ONNX value that holds
// it now, so in-place layers become new values.
class exporter {
 public:
  // `net` is kept by reference and must outlive the exporter.
  exporter(const caffe_pb::NetParameter& net, std::string source, const std::vector<std::string>& outputs)
      : net_(net), source_(std::move(source)), requested_(outputs) {
    // A blob is read after its last value when a layer after its last writer reads it (an
    // in-place layer reads the value before its own).
    std::map<std::string, int> last_write, last_read;
    // Both maps end up with the highest layer index. Say blob 'ip1' is written by layer 3 and by
    // an in-place ReLU at layer 4. If layer 5 reads it, 5 > 4 marks it as read after its last
    // value. If only the ReLU reads it, 4 > 4 is false, so it can still be an output of the net.
    for (int i = 0; i < net_.layer_size(); ++i) {
      for (const auto& bottom : net_.layer(i).bottom()) last_read[bottom] = i;
      for (const auto& top : net_.layer(i).top()) ++writers_left_[top], last_write[top] = i;
    }
    for (const auto& [blob, i] : last_read)
      if (last_write.count(blob) && i > last_write[blob]) read_after_last_write_.insert(blob);
  }

  // May be called once per exporter: the handlers count writers_left_ down, and the result is
  // moved out at the end.
  onnx_export run() {
    auto* graph = model_.mutable_graph();
    graph->set_name(net_.name().empty() ? "caffe" : net_.name());
    for (const auto& layer : net_.layer()) {
      layer_ = &layer;
      convert(layer);
      // Taken right after the layer is converted, while the blob still maps to this layer's value.
      // A later in-place layer moves the blob on, but this entry keeps the earlier value, so it
      // can be requested by layer name.
      if (layer.top_size() > 0) result_.layer_values[layer.name()] = blobs_.at(layer.top(0));
    }
    if (result_.inputs.empty()) fail_net("has no input (an Input layer, or input with input_dim or input_shape)");
    // The outputs: those asked for, or the tops no layer reads in the order they appear.
    std::vector<std::string> values;
    // A blob name wins over a layer name. If both are called 'conv1' and an in-place ReLU follows,
    // asking for 'conv1' gives the value after the ReLU.
    for (const auto& name : requested_) {
      auto blob = blobs_.find(name);
      auto layer = result_.layer_values.find(name);
      if (blob != blobs_.end()) values.push_back(blob->second);
      else if (layer != result_.layer_values.end()) values.push_back(layer->second);
      else fail_net(fmt::format("has no blob or layer '{}' to give as an output", name));
    }
    // Input layers are skipped, so an input that nobody reads does not become an output.
    if (requested_.empty()) {
      for (const auto& layer : net_.layer()) {
        if (layer.type() == "Input") continue;
        for (const auto& top : layer.top())
          if (!read_after_last_write_.count(top)) values.push_back(blobs_.at(top));
      }
    }
    // A blob written by several layers is listed once for each of them, each time with its final
    // value, and two requested names can lead to one value. Repeats are dropped, as a graph output
    // must be listed once.
    std::set<std::string> seen;
    for (const auto& value : values) {
      if (!seen.insert(value).second) continue;
      result_.outputs.push_back(value);
      add_value_info(graph->add_output(), value);
    }
    if (result_.outputs.empty()) fail_net("has no output: every top is read by another layer");
    model_.set_ir_version(7);
    model_.set_producer_name("cls_pred");
    model_.set_producer_version(CLS_PRED_VERSION);
    auto* opset = model_.add_opset_import();
    opset->set_domain("");
    opset->set_version(onnx_opset);
    result_.model = model_.SerializeAsString();
    return std::move(result_);
  }

 private:
  // For faults that belong to no single layer. `fail` below reads layer_, so it may only be used
  // while a layer is being converted.
  [[noreturn]] void fail_net(const std::string& what) const {
    throw error(fmt::format("{}: the network {}", source_, what));
  }
  [[noreturn]] void fail(const std::string& what) const {
    throw error(fmt::format("{}: layer '{}' ({}): {}", source_, layer_->name(), layer_->type(), what));
  }

  // ---- values, nodes and constants

  std::string unique(const std::string& wanted) {
    // The first use keeps the wanted name, later ones get "_2", "_3" and so on. Values and
    // initializers share this set, because ONNX lets each name be assigned only once in a graph.
    std::string name = wanted;
    for (int i = 2; !names_.insert(name).second; ++i) name = fmt::format("{}_{}", wanted, i);
    return name;
  }
  // A helper value of the current layer.
  std::string temp(const std::string& what) { return unique(layer_->name() + "/" + what); }

  // The value a layer writes into a top: the blob's own name when no later layer rewrites it.
  std::string top_value(int index) {
    // Must be called exactly once for each top a layer writes, because it counts that write off.
    // For 'conv1' written by layer conv1 and then by an in-place relu1, the first value is named
    // "conv1/conv1" and the second "conv1", so the final value carries the blob's own name.
    const std::string& top = layer_->top(index);
    const bool last = --writers_left_[top] == 0;
    return unique(last ? top : top + "/" + layer_->name());
  }
  // Points the blob at its new value, so from here on bottom() returns that one. A handler
  // therefore has to fetch its bottoms first, or an in-place layer would read its own output.
  // count_of saturates, so a product that overflows also fails the limit.
  void set_top(int index, const std::string& value, shape_t shape) {
    if (count_of(shape) > max_blob_values)
      fail(fmt::format("top '{}' would have the shape '{}', more than {} values", layer_->top(index), shape_text(shape),
                       max_blob_values));
    blobs_[layer_->top(index)] = value;
    shapes_[value] = std::move(shape);
  }

  // Gives the value the blob holds at this moment; for an in-place layer that is the one from
  // before it.
  std::string bottom(int index) const {
    if (index >= layer_->bottom_size()) fail(fmt::format("needs {} bottom(s), has {}", index + 1, layer_->bottom_size()));
    const std::string& name = layer_->bottom(index);
    auto it = blobs_.find(name);
    if (it == blobs_.end()) fail(fmt::format("bottom '{}' is produced by no layer before it", name));
    return it->second;
  }
  // The reference points into a std::map, which does not move its entries when others are added.
  // Handlers can thus keep it while op() records more shapes. A value without a recorded shape
  // makes at() throw.
  const shape_t& shape_of(const std::string& value) const { return shapes_.at(value); }

  // The first node of a layer takes the layer's name, later ones add the operator: a layer 'norm'
  // making Mul, Pad and Mul gives "norm", "norm/Pad" and "norm/Mul". A further Mul would be
  // "norm/Mul_2".
  onnx::NodeProto* node(const std::string& op, const std::vector<std::string>& inputs,
                        const std::vector<std::string>& outputs) {
    auto* n = model_.mutable_graph()->add_node();
    n->set_op_type(op);
    std::string name = nodes_named_++ == 0 ? layer_->name() : layer_->name() + "/" + op;
    for (int i = 2; !node_names_.insert(name).second; ++i) name = fmt::format("{}/{}_{}", layer_->name(), op, i);
    n->set_name(name);
    for (const auto& i : inputs) n->add_input(i);
    for (const auto& o : outputs) n->add_output(o);
    return n;
  }
  // A one-output node into a helper value (or `out` when given) with the shape it will have.
  std::string op(const std::string& type, const std::vector<std::string>& inputs, shape_t shape,
                 const std::string& out = {}, const std::function<void(onnx::NodeProto*)>& attrs = {}) {
    // The shape is the caller's word and is not worked out from the node. It must be what ONNX
    // will compute, because later layers size their weights and windows from it. `out`, when
    // given, should come from top_value so that it is unique.
    std::string value = out.empty() ? temp(type) : out;
    auto* n = node(type, inputs, {value});
    if (attrs) attrs(n);
    shapes_[value] = std::move(shape);
    return value;
  }

  // Callers write std::int64_t{1} rather than 1: a plain int converts equally well to the integer
  // and the float overload, and the call would be ambiguous.
  static void attr(onnx::NodeProto* n, const std::string& name, std::int64_t v) {
    auto* a = n->add_attribute();
    a->set_name(name);
    a->set_type(onnx::AttributeProto::INT);
    a->set_i(v);
  }
  static void attr(onnx::NodeProto* n, const std::string& name, float v) {
    auto* a = n->add_attribute();
    a->set_name(name);
    a->set_type(onnx::AttributeProto::FLOAT);
    a->set_f(v);
  }
  static void attr(onnx::NodeProto* n, const std::string& name, const shape_t& v) {
    auto* a = n->add_attribute();
    a->set_name(name);
    a->set_type(onnx::AttributeProto::INTS);
    for (auto x : v) a->add_ints(x);
  }

  // The caller must pass as many values as `dims` multiply to; this is not checked here. The bytes
  // go in as they lie in memory, while ONNX defines raw_data as little-endian, so the host has to
  // be little-endian.
  std::string constant(const std::string& what, const shape_t& dims, const std::vector<float>& data) {
    std::string name = temp(what);
    auto* t = model_.mutable_graph()->add_initializer();
    t->set_name(name);
    t->set_data_type(onnx::TensorProto::FLOAT);
    for (auto d : dims) t->add_dims(d);
    t->mutable_raw_data()->assign(reinterpret_cast<const char*>(data.data()), data.size() * sizeof(float));
    return name;
  }
  // No dimensions means a tensor of rank 0, which holds one value and broadcasts against any
  // shape.
  std::string scalar(const std::string& what, float value) { return constant(what, {}, {value}); }
  // A 1-D int64 tensor, the form in which Reshape, Pad and Slice take their shape, pads and bounds
  // as inputs.
  std::string int_constant(const std::string& what, const shape_t& data) {
    std::string name = temp(what);
    auto* t = model_.mutable_graph()->add_initializer();
    t->set_name(name);
    t->set_data_type(onnx::TensorProto::INT64);
    t->add_dims(static_cast<std::int64_t>(data.size()));
    for (auto v : data) t->add_int64_data(v);
    return name;
  }

  // The value's shape must have been recorded before this call. All dimensions, the batch
  // included, are written as fixed numbers.
  void add_value_info(onnx::ValueInfoProto* info, const std::string& value) {
    info->set_name(value);
    auto* tensor = info->mutable_type()->mutable_tensor_type();
    tensor->set_elem_type(onnx::TensorProto::FLOAT);
    auto* shape = tensor->mutable_shape();
    for (auto d : shape_of(value)) shape->add_dim()->set_dim_value(d);
  }

  // ---- blobs of the layer

  const caffe_pb::BlobProto& blob(int index, std::int64_t expected_count) const {
    // Only the number of values is compared, not the blob's shape. A legacy 1 x 1 x 500 x 800 blob
    // therefore serves an InnerProduct that needs 500 x 800.
    if (index >= layer_->blobs_size())
      fail(fmt::format("needs weight blob {} ({} values); the weights file has {} blob(s) for it", index,
                       expected_count, layer_->blobs_size()));
    const auto& b = layer_->blobs(index);
    if (b.data_size() != expected_count)
      fail(fmt::format("weight blob {} holds {} values, the layer needs {}", index, b.data_size(), expected_count));
    return b;
  }
  std::vector<float> blob_data(int index, std::int64_t expected_count) const {
    const auto& b = blob(index, expected_count);
    return {b.data().begin(), b.data().end()};
  }

  // Negative axes count from the end: with rank 4 the range is -4 to 3, and -1 becomes 3. The
  // result can index a shape directly.
  std::int64_t axis_of(std::int64_t axis, std::size_t rank, const char* what = "axis") const {
    const auto r = static_cast<std::int64_t>(rank);
    if (axis < -r || axis >= r) fail(fmt::format("{} {} is outside the {} axes of its bottom", what, axis, rank));
    return axis < 0 ? axis + r : axis;
  }

  // ---- the layers

  void convert(const layer_t& layer) {
    // Restarting the count lets the first node of this layer take the plain layer name.
    nodes_named_ = 0;
    using handler = void (exporter::*)(const layer_t&);
    // The keys must agree with onnx_supported_layer_types, which words the error below. Handlers
    // that serve several types tell them apart by layer.type() again.
    static const std::map<std::string, handler> handlers = {
        {"Input", &exporter::input},
        {"Convolution", &exporter::convolution},
        {"Deconvolution", &exporter::convolution},
        {"InnerProduct", &exporter::inner_product},
        {"ReLU", &exporter::relu},
        {"PReLU", &exporter::prelu},
        {"ELU", &exporter::elementwise},
        {"Sigmoid", &exporter::elementwise},
        {"TanH", &exporter::elementwise},
        {"AbsVal", &exporter::elementwise},
        {"BNLL", &exporter::elementwise},
        {"Power", &exporter::power},
        {"Exp", &exporter::exp},
        {"Log", &exporter::log},
        {"Pooling", &exporter::pooling},
        {"LRN", &exporter::lrn},
        {"BatchNorm", &exporter::batch_norm},
        {"Scale", &exporter::scale_or_bias},
        {"Bias", &exporter::scale_or_bias},
        {"Eltwise", &exporter::eltwise},
        {"Concat", &exporter::concat},
        {"Slice", &exporter::slice},
        {"Split", &exporter::split},
        {"Flatten", &exporter::flatten},
        {"Reshape", &exporter::reshape},
        {"Dropout", &exporter::split},
        {"Softmax", &exporter::softmax},
        {"ArgMax", &exporter::argmax},
    };
    auto it = handlers.find(layer.type());
    if (it == handlers.end())
      fail(fmt::format("the converter to ONNX does not take this layer type; it takes {}",
                       fmt::join(onnx_supported_layer_types(), ", ")));
    // The handlers use top 0 without testing for it, so this check has to come before the call.
    if (layer.type() != "Input" && layer.top_size() == 0) fail("has no top");
    (this->*(it->second))(layer);
  }

  // One shape may serve all tops; otherwise there must be one per top.
  void input(const layer_t& layer) {
    const auto& p = layer.input_param();
    if (p.shape_size() != 1 && p.shape_size() != layer.top_size())
      fail(fmt::format("has {} tops and {} shapes", layer.top_size(), p.shape_size()));
    for (int i = 0; i < layer.top_size(); ++i) {
      const auto& dims = p.shape(p.shape_size() == 1 ? 0 : i).dim();
      shape_t shape(dims.begin(), dims.end());
      if (shape.empty() || std::any_of(shape.begin(), shape.end(), [](auto d) { return d <= 0; }))
        fail(fmt::format("input '{}' has the shape '{}'; every dimension must be positive", layer.top(i),
                         shape_text(shape)));
      // set_top comes before add_value_info, which reads the shape that set_top records.
      std::string value = top_value(i);
      set_top(i, value, shape);
      add_value_info(model_.mutable_graph()->add_input(), value);
      result_.inputs.push_back(value);
    }
  }

  // Kernel, stride, pad and dilation per spatial axis, from the repeated fields or their _h/_w forms.
  struct window {
    // Each list has one entry per spatial axis, in the order of the bottom's axes: height before
    // width for an image.
    shape_t kernel, stride, pad, dilation;
  };
  shape_t per_axis(const google::protobuf::RepeatedField<std::uint32_t>& values, bool has_h, std::uint32_t h,
                   bool has_w, std::uint32_t w, std::size_t axes, std::int64_t fallback, const char* what) const {
    // If either the _h or the _w field is set, both are used and the repeated field is ignored;
    // the one not set brings its default.
    if (has_h || has_w) {
      if (axes != 2) fail(fmt::format("{}_h and {}_w need 2 spatial axes, the bottom has {}", what, what, axes));
      return {static_cast<std::int64_t>(h), static_cast<std::int64_t>(w)};
    }
    // No value gives the fallback on each axis, and a single value is repeated: stride 2 over 3
    // axes gives {2, 2, 2}. The kernel's fallback is 0, which convolution() then refuses as not
    // positive.
    if (values.empty()) return shape_t(axes, fallback);
    if (values.size() == 1) return shape_t(axes, values[0]);
    if (static_cast<std::size_t>(values.size()) != axes)
      fail(fmt::format("{} {} values for {} spatial axes", values.size(), what, axes));
    return {values.begin(), values.end()};
  }

  // Serves both directions. They differ in the size formula, in the order of the weights' first
  // two axes and in the operator, while checks and attributes are shared.
  void convolution(const layer_t& layer) {
    const bool deconv = layer.type() == "Deconvolution";
    const auto& p = layer.convolution_param();
    const std::string x = bottom(0);
    const shape_t& in = shape_of(x);
    if (in.size() < 3) fail(fmt::format("needs a bottom with spatial axes, it has the shape '{}'", shape_text(in)));
    if (axis_of(p.axis(), in.size()) != 1) fail("only axis 1 (channels) is supported");
    // The two axes taken off are batch and channels, so the same code handles one, two or more
    // spatial axes.
    const std::size_t axes = in.size() - 2;
    window w;
    w.kernel = per_axis(p.kernel_size(), p.has_kernel_h(), p.kernel_h(), p.has_kernel_w(), p.kernel_w(), axes, 0, "kernel");
    w.stride = per_axis(p.stride(), p.has_stride_h(), p.stride_h(), p.has_stride_w(), p.stride_w(), axes, 1, "stride");
    w.pad = per_axis(p.pad(), p.has_pad_h(), p.pad_h(), p.has_pad_w(), p.pad_w(), axes, 0, "pad");
    w.dilation = per_axis(p.dilation(), false, 0, false, 0, axes, 1, "dilation");
    const std::int64_t channels = in[1], outputs = p.num_output(), group = p.group();
    if (outputs <= 0) fail("num_output must be positive");
    // `group <= 0` is tested first, so the remainders are never taken by zero.
    if (group <= 0 || channels % group || outputs % group)
      fail(fmt::format("group {} must divide the {} input channels and the {} outputs", group, channels, outputs));
    shape_t out = {in[0], outputs}, weights;
    for (std::size_t a = 0; a < axes; ++a) {
      // These limits must be tested before the size functions run on the numbers, because they
      // keep strides from being zero and products from overflowing.
      if (w.kernel[a] <= 0 || w.stride[a] <= 0 || w.dilation[a] <= 0) fail("kernel, stride and dilation must be positive");
      if (std::max({w.kernel[a], w.stride[a], w.dilation[a], w.pad[a]}) > max_window)
        fail(fmt::format("kernel, stride, pad and dilation must be at most {}", max_window));
      const auto size = deconv ? caffe_deconv_out(in[2 + a], w.kernel[a], w.stride[a], w.pad[a], w.dilation[a])
                               : caffe_conv_out(in[2 + a], w.kernel[a], w.stride[a], w.pad[a], w.dilation[a]);
      if (size <= 0) fail(fmt::format("the window does not fit the bottom of shape '{}'", shape_text(in)));
      out.push_back(size);
    }
    // Caffe's and ONNX's weight layouts agree: out x in/group x kernel (transposed: in x out/group x kernel).
    weights = deconv ? shape_t{channels, outputs / group} : shape_t{outputs, channels / group};
    // With 20 input channels, 50 outputs, group 1 and a 5 x 5 kernel, a convolution needs 50 x 20
    // x 5 x 5 = 25000 values; the transposed one needs 20 x 50 x 5 x 5.
    weights.insert(weights.end(), w.kernel.begin(), w.kernel.end());
    std::vector<std::string> inputs = {x, constant("W", weights, blob_data(0, count_of(weights)))};
    if (p.bias_term()) inputs.push_back(constant("B", {outputs}, blob_data(1, outputs)));
    // ONNX lists the pads at the start of all axes, then those at the end. Caffe pads both sides
    // alike, so {1, 2} becomes {1, 2, 1, 2}.
    shape_t pads = w.pad;
    pads.insert(pads.end(), w.pad.begin(), w.pad.end());
    op(deconv ? "ConvTranspose" : "Conv", inputs, out, top_value(0), [&](onnx::NodeProto* n) {
      attr(n, "kernel_shape", w.kernel);
      attr(n, "strides", w.stride);
      attr(n, "pads", pads);
      attr(n, "dilations", w.dilation);
      attr(n, "group", group);
    });
    set_top(0, blobs_value_of_last(), out);
  }
  // The value the last node wrote (its only output).
  std::string blobs_value_of_last() const {
    // Valid only straight after the op() it refers to, as any further node changes the answer.
    // Constants do not disturb it: they are initializers, not nodes.
    const auto& g = model_.graph();
    return g.node(g.node_size() - 1).output(0);
  }

  // Caffe multiplies over all axes from `axis` on, while Gemm takes only matrices. The input is
  // brought to rows x k, multiplied, and given its leading axes back where there is not exactly
  // one of them.
  void inner_product(const layer_t& layer) {
    const auto& p = layer.inner_product_param();
    std::string x = bottom(0);
    const shape_t in = shape_of(x);
    const auto axis = axis_of(p.axis(), in.size());
    // For a bottom of 64 x 50 x 4 x 4 and axis 1, k is 50 * 4 * 4 = 800 and the rows number 64.
    // With num_output 500 the weights are 500 x 800.
    const std::int64_t k = count_of(in, axis), m = p.num_output();
    if (m <= 0) fail("num_output must be positive");
    shape_t out(in.begin(), in.begin() + axis);
    out.push_back(m);
    // Gemm on rows of k values with the weights as m x k (OpenCV's importer takes no other form):
    // Caffe's transpose stores them k x m.
    std::vector<float> weights = blob_data(0, m * k);
    // Moves row r, column c of the stored k x m matrix to row c, column r. With m = 2 and k = 3,
    // the value at r = 1, c = 0 goes from index 2 to index 1.
    if (p.transpose()) {
      std::vector<float> stored = weights;
      for (std::int64_t r = 0; r < k; ++r)
        for (std::int64_t c = 0; c < m; ++c) weights[c * k + r] = stored[r * m + c];
    }
    const std::string w = constant("W", {m, k}, weights);
    // The first entry is a placeholder, filled below once the input has its two axes.
    std::vector<std::string> inputs = {"", w};
    if (p.bias_term()) inputs.push_back(constant("B", {m}, blob_data(1, m)));
    const std::int64_t rows = count_of(in, 0, axis);
    // A two-axis bottom is used as it is, and other bottoms with axis 1 take a Flatten. For other
    // axes a Reshape gathers the leading ones: 2 x 3 x 4 x 5 with axis 2 becomes 6 rows of 20.
    if (axis == 1 && in.size() == 2) {
      inputs[0] = x;
    } else if (axis == 1) {
      inputs[0] = op("Flatten", {x}, {rows, k}, {}, [](onnx::NodeProto* n) { attr(n, "axis", std::int64_t{1}); });
    } else {
      inputs[0] = op("Reshape", {x, int_constant("rows", {-1, k})}, {rows, k});
    }
    // With axis 1 the product, rows x m, already has the output's shape. With axis 2, 2 x 3 x 4 x
    // 5 gives 6 x m, which is reshaped to {-1, 3, m}. With axis 0 the single row is reshaped to
    // {m}.
    const bool reshape_after = axis != 1;
    const std::string gemm_out = reshape_after ? temp("Gemm") : top_value(0);
    op("Gemm", inputs, {rows, m}, gemm_out, [&](onnx::NodeProto* n) { attr(n, "transB", std::int64_t{1}); });
    if (reshape_after) {
      shape_t target = out;
      if (axis > 0) target[0] = -1;  // the batch stays free
      op("Reshape", {gemm_out, int_constant("shape", target)}, out, top_value(0));
    }
    set_top(0, blobs_value_of_last(), out);
  }

  void relu(const layer_t& layer) {
    const float slope = layer.relu_param().negative_slope();
    const std::string x = bottom(0);
    // Without a slope the plain Relu is enough. LeakyRelu's alpha is the factor for negative
    // inputs, the same meaning as negative_slope.
    if (slope == 0.0f)
      op("Relu", {x}, shape_of(x), top_value(0));
    else
      op("LeakyRelu", {x}, shape_of(x), top_value(0), [&](onnx::NodeProto* n) { attr(n, "alpha", slope); });
    set_top(0, blobs_value_of_last(), shape_of(x));
  }

  void prelu(const layer_t& layer) {
    const std::string x = bottom(0);
    const shape_t& in = shape_of(x);
    if (in.size() < 2) fail("needs a bottom with a channel axis");
    // The slopes follow the channel axis (1); ONNX broadcasts from the last axis, hence C x 1 x 1.
    shape_t dims = {1};
    std::int64_t count = 1;
    // A shared slope stays one value of shape {1}. Otherwise there is one per channel, with an
    // axis fewer than the bottom because the batch is left to broadcasting: N x C x H x W takes C
    // x 1 x 1, and N x C takes C.
    if (!layer.prelu_param().channel_shared()) {
      count = in[1];
      dims = shape_t(in.size() - 1, 1);
      dims[0] = in[1];
    }
    op("PRelu", {x, constant("slope", dims, blob_data(0, count))}, in, top_value(0));
    set_top(0, blobs_value_of_last(), in);
  }

  void elementwise(const layer_t& layer) {
    // Each type routed here by convert() needs an entry, or at() throws. BNLL is ln(1 + e^x),
    // which ONNX calls Softplus.
    static const std::map<std::string, std::string> ops = {
        {"ELU", "Elu"}, {"Sigmoid", "Sigmoid"}, {"TanH", "Tanh"}, {"AbsVal", "Abs"}, {"BNLL", "Softplus"}};
    const std::string x = bottom(0);
    op(ops.at(layer.type()), {x}, shape_of(x), top_value(0), [&](onnx::NodeProto* n) {
      if (layer.type() == "ELU") attr(n, "alpha", layer.elu_param().alpha());
    });
    set_top(0, blobs_value_of_last(), shape_of(x));
  }

  // x * scale + shift, leaving out the factor 1 and the term 0.
  std::string affine(std::string x, float scale, float shift) {
    // With scale 1 and shift 0 no node is added and `x` itself comes back; finish_as_top has to
    // tell that case apart.
    const shape_t shape = shape_of(x);
    if (scale != 1.0f) x = op("Mul", {x, scalar("scale", scale)}, shape);
    if (shift != 0.0f) x = op("Add", {x, scalar("shift", shift)}, shape);
    return x;
  }
  // Renames the layer's last value into its top (an Identity when nothing was computed).
  void finish_as_top(const std::string& value, const std::string& input) {
    // When the last node made `value`, its output is simply renamed; nothing can have read it yet.
    // The old name then stands for nothing, so callers must not use `value` afterwards.
    const shape_t shape = shape_of(value);
    auto& g = *model_.mutable_graph();
    const std::string out = top_value(0);
    // `value == input` needs its own test: the last node may belong to the previous layer and have
    // produced that very input. Renaming it would take away a value that blobs_ still points to,
    // so an Identity is added instead.
    if (value == input || g.node_size() == 0 || g.node(g.node_size() - 1).output(0) != value) {
      op("Identity", {value}, shape, out);
    } else {
      g.mutable_node(g.node_size() - 1)->set_output(0, out);
      shapes_[out] = shape;
    }
    set_top(0, out, shape);
  }

  void power(const layer_t& layer) {
    const auto& p = layer.power_param();
    const std::string x = bottom(0);
    // Computes (shift + scale x)^power. With all three at their neutral values no node is made,
    // and finish_as_top adds an Identity.
    std::string y = affine(x, p.scale(), p.shift());
    if (p.power() != 1.0f) y = op("Pow", {y, scalar("power", p.power())}, shape_of(x));
    finish_as_top(y, x);
  }

  // base^(shift + scale x) = e^(ln(base) shift + ln(base) scale x); base -1 is e.
  void exp(const layer_t& layer) {
    const auto& p = layer.exp_param();
    const std::string x = bottom(0);
    // Base 2, scale 3 and shift 1 become scale 2.079 and shift 0.693 in the exponent; x = 1 gives
    // e^2.773 = 16, which is 2^(1 + 3).
    if (p.base() != -1.0f && p.base() <= 0.0f) fail(fmt::format("base {} must be positive (or -1 for e)", p.base()));
    const float ln_base = p.base() == -1.0f ? 1.0f : std::log(p.base());
    finish_as_top(op("Exp", {affine(x, ln_base * p.scale(), ln_base * p.shift())}, shape_of(x)), x);
  }

  // log_base(shift + scale x) = ln(shift + scale x) / ln(base); base -1 is e.
  void log(const layer_t& layer) {
    const auto& p = layer.log_param();
    const std::string x = bottom(0);
    // Base 1 is refused because ln(1) is 0 and the result is divided by it.
    if (p.base() != -1.0f && (p.base() <= 0.0f || p.base() == 1.0f))
      fail(fmt::format("base {} must be positive and not 1 (or -1 for e)", p.base()));
    std::string y = op("Log", {affine(x, p.scale(), p.shift())}, shape_of(x));
    // Dividing by ln(base) is done as a product: for base 10 the factor is 1 / 2.303 = 0.434.
    if (p.base() != -1.0f) y = op("Mul", {y, scalar("inv_ln_base", 1.0f / std::log(p.base()))}, shape_of(x));
    finish_as_top(y, x);
  }

  void pooling(const layer_t& layer) {
    const auto& p = layer.pooling_param();
    const std::string x = bottom(0);
    const shape_t& in = shape_of(x);
    if (in.size() != 4) fail(fmt::format("needs a bottom of 4 axes, it has the shape '{}'", shape_text(in)));
    if (p.pool() == caffe_pb::PoolingParameter::STOCHASTIC) fail("STOCHASTIC pooling is not supported");
    const bool max = p.pool() == caffe_pb::PoolingParameter::MAX;
    // Global pooling covers the whole height and width, so kernel, stride and pad are not looked
    // at.
    if (p.global_pooling()) {
      op(max ? "GlobalMaxPool" : "GlobalAveragePool", {x}, {in[0], in[1], 1, 1}, top_value(0));
      set_top(0, blobs_value_of_last(), {in[0], in[1], 1, 1});
      return;
    }
    // As with convolutions, setting either the _h or the _w field makes both axes use those fields
    // and ignore the common one.
    auto pick = [](bool has_hw, std::uint32_t hw, std::uint32_t both) -> std::int64_t { return has_hw ? hw : both; };
    const bool has_kernel_hw = p.has_kernel_h() || p.has_kernel_w();
    if (!has_kernel_hw && !p.has_kernel_size()) fail("needs kernel_size, or kernel_h and kernel_w");
    const shape_t kernel = {pick(has_kernel_hw, p.kernel_h(), p.kernel_size()), pick(has_kernel_hw, p.kernel_w(), p.kernel_size())};
    const bool has_stride_hw = p.has_stride_h() || p.has_stride_w();
    const shape_t stride = {pick(has_stride_hw, p.stride_h(), p.stride()), pick(has_stride_hw, p.stride_w(), p.stride())};
    const bool has_pad_hw = p.has_pad_h() || p.has_pad_w();
    const shape_t pad = {pick(has_pad_hw, p.pad_h(), p.pad()), pick(has_pad_hw, p.pad_w(), p.pad())};
    const bool ceil = p.round_mode() == caffe_pb::PoolingParameter::CEIL;
    shape_t out = {in[0], in[1]}, end_pad;
    for (int a = 0; a < 2; ++a) {
      if (kernel[a] <= 0 || stride[a] <= 0) fail("kernel and stride must be positive");
      if (std::max({kernel[a], stride[a], pad[a]}) > max_window)
        fail(fmt::format("kernel, stride and pad must be at most {}", max_window));
      // With a pad as large as the kernel the first window would hold nothing but padding: pad 2
      // and kernel 2 cover positions -2 and -1.
      if (pad[a] >= kernel[a]) fail(fmt::format("pad {} must be smaller than the kernel {}", pad[a], kernel[a]));
      // The end padding is kept apart from `pad`, since rounding up can need more of it. In Caffe,
      // size 24 with kernel 3, stride 2 and pad 0 gives 12 windows; the last starts at 22 and
      // reaches one position past the end.
      const auto axis = caffe_pool_axis(in[2 + a], kernel[a], stride[a], pad[a], ceil);
      if (axis.out <= 0) fail(fmt::format("the window does not fit the bottom of shape '{}'", shape_text(in)));
      out.push_back(axis.out);
      end_pad.push_back(axis.end_pad);
    }
    // (out - 1) * stride - pad is where the last window starts. It has to lie inside the input, or
    // that window would hold no input value at all.
    for (int a = 0; a < 2; ++a)
      if ((out[2 + a] - 1) * stride[a] - pad[a] >= in[2 + a])
        fail(fmt::format("the last window lies beyond the input of shape '{}' (Caffe gives no value there)", shape_text(in)));
    if (max) {
      // MAX ignores padding: the pads only place the windows.
      op("MaxPool", {x}, out, top_value(0), [&](onnx::NodeProto* n) {
        attr(n, "kernel_shape", kernel);
        attr(n, "strides", stride);
        attr(n, "pads", shape_t{pad[0], pad[1], end_pad[0], end_pad[1]});
      });
      set_top(0, blobs_value_of_last(), out);
      return;
    }
    // This averages over full windows with zeros in the padding, dividing by the whole kernel area
    // each time. Below, the windows for which Caffe divides by less are scaled up.
    const std::string sum = windows_average(x, kernel, stride, pad, end_pad, out);
    // Caffe divides by the part of the window inside the input padded by `pad`: at the end of an
    // axis a window can reach past that, and its mean over the whole window is scaled up.
    std::vector<float> correction(static_cast<std::size_t>(out[1] * out[2] * out[3]), 1.0f);
    bool corrected = false;
    for (std::int64_t oh = 0; oh < out[2]; ++oh)
      for (std::int64_t ow = 0; ow < out[3]; ++ow) {
        // Take size 24, kernel 3, stride 2 and pad 0 on both axes. The window at oh = 11 starts at
        // h0 = 22, so rows = min(25, 24) - 22 = 2. With cols = 3, Caffe divides by 6 instead of 9,
        // and the factor is 9 / 6 = 1.5.
        const std::int64_t h0 = oh * stride[0] - pad[0], w0 = ow * stride[1] - pad[1];
        const std::int64_t rows = std::min(h0 + kernel[0], in[2] + pad[0]) - h0;
        const std::int64_t cols = std::min(w0 + kernel[1], in[3] + pad[1]) - w0;
        // A full window keeps the factor 1 it was filled with. If they are all full, `corrected`
        // stays false and no Mul is added.
        if (rows * cols == kernel[0] * kernel[1]) continue;
        for (std::int64_t c = 0; c < out[1]; ++c)
          correction[static_cast<std::size_t>((c * out[2] + oh) * out[3] + ow)] =
              static_cast<float>(kernel[0] * kernel[1]) / static_cast<float>(rows * cols);
        corrected = true;
      }
    // C x H x W: OpenCV's importer broadcasts no smaller operand over the channels.
    if (corrected) op("Mul", {sum, constant("divisor", {out[1], out[2], out[3]}, correction)}, out, {});
    // The last node is either the Mul or the AveragePool, and its output takes the top's name.
    finish_as_top(blobs_value_of_last(), x);
  }

  // The mean of every kernel window over the input zero-padded by `begin` and `end` (a Pad node,
  // so that the pool itself has no padding for an importer to count one way or another).
  std::string windows_average(const std::string& x, const shape_t& kernel, const shape_t& stride, const shape_t& begin,
                              const shape_t& end, const shape_t& out) {
    // `out` must agree with what AveragePool computes by rounding down on the padded input. With
    // 24 positions, one of end padding, kernel 3 and stride 2 this is (25 - 3) / 2 + 1 = 12.
    const shape_t& in = shape_of(x);
    std::string source = x;
    // Pad lists the starts of all four axes, then their ends; batch and channels get 0. Its
    // default mode fills with zeros. Without padding the pool reads `x` directly.
    if (begin[0] || begin[1] || end[0] || end[1]) {
      const shape_t padded = {in[0], in[1], in[2] + begin[0] + end[0], in[3] + begin[1] + end[1]};
      source = op("Pad", {x, int_constant("pads", {0, 0, begin[0], begin[1], 0, 0, end[0], end[1]})}, padded);
    }
    return op("AveragePool", {source}, out, {}, [&](onnx::NodeProto* n) {
      attr(n, "kernel_shape", kernel);
      attr(n, "strides", stride);
    });
  }

  void lrn(const layer_t& layer) {
    const auto& p = layer.lrn_param();
    const std::string x = bottom(0);
    const shape_t& in = shape_of(x);
    const std::int64_t size = p.local_size();
    // An odd size gives the window a centre, with (size - 1) / 2 neighbours on each side.
    if (size <= 0 || size % 2 == 0) fail(fmt::format("local_size {} must be odd", size));
    // Alpha is passed on unchanged, because ONNX's LRN divides it by the size just as Caffe does.
    if (p.norm_region() == caffe_pb::LRNParameter::ACROSS_CHANNELS) {
      op("LRN", {x}, in, top_value(0), [&](onnx::NodeProto* n) {
        attr(n, "size", size);
        attr(n, "alpha", p.alpha());
        attr(n, "beta", p.beta());
        attr(n, "bias", p.k());
      });
      set_top(0, blobs_value_of_last(), in);
      return;
    }
    // WITHIN_CHANNEL: x (1 + alpha/size^2 sum of x^2 over the size x size window)^-beta, the sum
    // over the zero-padded input.
    if (in.size() != 4) fail("WITHIN_CHANNEL needs a bottom of 4 axes");
    // For size 5 this pads 2 on each side, so with stride 1 the output keeps the input's height
    // and width.
    const std::int64_t half = (size - 1) / 2;
    const std::string squares = op("Mul", {x, x}, in);
    // The mean already holds the division by size^2, so it is multiplied by plain alpha. The added
    // constant is 1 here; p.k() is used across channels only.
    const std::string mean = windows_average(squares, {size, size}, {1, 1}, {half, half}, {half, half}, in);
    const std::string base = affine(mean, p.alpha(), 1.0f);
    // The negative exponent turns the division by the normaliser into a product with `x`.
    const std::string factor = op("Pow", {base, scalar("power", -p.beta())}, in);
    op("Mul", {x, factor}, in, top_value(0));
    set_top(0, blobs_value_of_last(), in);
  }

  void batch_norm(const layer_t& layer) {
    const auto& p = layer.batch_norm_param();
    const std::string x = bottom(0);
    const shape_t& in = shape_of(x);
    if (in.size() < 2) fail("needs a bottom with a channel axis");
    const std::int64_t c = in[1];
    // TEST phase: the stored statistics unless the prototxt asks for the batch's own.
    const bool global = !p.has_use_global_stats() || p.use_global_stats();
    // Reached only when the prototxt sets use_global_stats to false explicitly. The stored blobs
    // are then not read at all.
    if (!global) {
      batch_norm_of_batch(x, in, p.eps());
      return;
    }
    // Three blobs are required: c means, c variances and a single factor.
    auto mean = blob_data(0, c), variance = blob_data(1, c);
    // Caffe keeps sums with a moving-average factor: the statistics are the blobs divided by it.
    const float factor = blob_data(2, 1)[0];
    // With factor 4, a stored sum of 2 becomes a mean of 0.5. A factor of 0 gives zero statistics
    // instead of a division by zero.
    const float inv = factor == 0.0f ? 0.0f : 1.0f / factor;
    for (auto& v : mean) v *= inv;
    for (auto& v : variance) v *= inv;
    // ONNX's operator demands a scale and an offset, which Caffe's BatchNorm does not have, so
    // ones and zeros are passed. A learned scale comes from a Scale layer of its own.
    op("BatchNormalization",
       {x, constant("scale", {c}, std::vector<float>(c, 1.0f)), constant("B", {c}, std::vector<float>(c, 0.0f)),
        constant("mean", {c}, mean), constant("var", {c}, variance)},
       in, top_value(0), [&](onnx::NodeProto* n) { attr(n, "epsilon", p.eps()); });
    set_top(0, blobs_value_of_last(), in);
  }
  // Mean and variance over every axis but the channels of this batch.
  void batch_norm_of_batch(const std::string& x, const shape_t& in, float eps) {
    // For N x C x H x W the axes are {0, 2, 3} and the statistics have the shape 1 x C x 1 x 1,
    // which broadcasts back over the bottom.
    shape_t axes = {0}, stats(in.size(), 1);
    for (std::size_t a = 2; a < in.size(); ++a) axes.push_back(static_cast<std::int64_t>(a));
    stats[1] = in[1];
    auto reduce = [&](const std::string& v) {
      return op("ReduceMean", {v}, stats, {}, [&](onnx::NodeProto* n) {
        attr(n, "axes", axes);
        attr(n, "keepdims", std::int64_t{1});
      });
    };
    // The variance is the mean of the squared centred values, so the centring has to come first;
    // its result is also the numerator of the final division.
    const std::string centred = op("Sub", {x, reduce(x)}, in);
    const std::string variance = reduce(op("Mul", {centred, centred}, in));
    // eps is added under the root, so a channel whose values are all equal gives 0 and not 0 / 0.
    const std::string deviation = op("Sqrt", {op("Add", {variance, scalar("eps", eps)}, stats)}, stats);
    op("Div", {centred, deviation}, in, top_value(0));
    set_top(0, blobs_value_of_last(), in);
  }

  // Scale: x * s (+ b); Bias: x + b. The factor comes from the second bottom or from blob 0, the
  // term from the next blob; both span the axes [axis, axis + num_axes) of the first bottom.
  void scale_or_bias(const layer_t& layer) {
    // Both types work out one operand shape and share the lambdas below; Scale multiplies and may
    // then add a term of the same shape, Bias only adds.
    const bool is_scale = layer.type() == "Scale";
    const std::string x = bottom(0);
    const shape_t& in = shape_of(x);
    const std::int64_t axis = axis_of(is_scale ? layer.scale_param().axis() : layer.bias_param().axis(), in.size());
    const std::int64_t num_axes = is_scale ? layer.scale_param().num_axes() : layer.bias_param().num_axes();
    const std::int64_t rank = static_cast<std::int64_t>(in.size());
    // With a second bottom, its shape gives the axes spanned (num_axes is Caffe's for blobs only).
    const bool two = layer.bottom_size() > 1;
    // -1 means all axes from `axis` to the last and can only come from num_axes. A span of 0
    // leaves an operand of one value.
    const std::int64_t span = two ? static_cast<std::int64_t>(shape_of(bottom(1)).size()) : num_axes;
    if (span < -1 || axis + span > rank)
      fail(fmt::format("{} axes from axis {} do not fit the bottom of shape '{}'", span, axis, shape_text(in)));
    const std::int64_t end = span == -1 ? rank : axis + span;
    // Broadcast from the last axis: the spanned sizes, then ones.
    shape_t operand(in.begin() + axis, in.begin() + end);
    // For N x C x H x W with axis 1 and one axis spanned, the operand is {C} with C values, and
    // the resize makes it {C, 1, 1}. The added ones leave the count as it is.
    const std::int64_t count = count_of(operand);
    operand.resize(static_cast<std::size_t>(rank - axis), 1);
    // One value is a scalar (OpenCV's importer takes no 1 x 1 x 1 operand).
    auto operand_constant = [&](const std::string& what, const std::vector<float>& values) {
      return count == 1 ? scalar(what, values[0]) : constant(what, operand, values);
    };
    // Counts blobs only as the factor uses them. With a second bottom the factor takes none and
    // the bias is blob 0; otherwise the factor is blob 0 and the bias blob 1.
    int next_blob = 0;
    auto from_bottom_or_blob = [&](const std::string& what) {
      if (two) {
        const std::string b = bottom(1);
        // The second bottom must match the spanned axes exactly; nothing is broadcast within them.
        if (shape_of(b) != shape_t(in.begin() + axis, in.begin() + end))
          fail(fmt::format("bottom '{}' of shape '{}' does not match axes {} to {} of bottom '{}' ('{}')", layer.bottom(1),
                           shape_text(shape_of(b)), axis, end - 1, layer.bottom(0), shape_text(in)));
        // True when the span reaches the last axis, so no ones had to be added. Otherwise a bottom
        // of shape C is reshaped to C x 1 x 1.
        if (shape_of(b) == operand) return b;
        return op("Reshape", {b, int_constant("shape", operand)}, operand);
      }
      return operand_constant(what, blob_data(next_blob++, count));
    };
    std::string y = x;
    if (is_scale) {
      y = op("Mul", {x, from_bottom_or_blob("scale")}, in);
      if (layer.scale_param().bias_term()) y = op("Add", {y, operand_constant("B", blob_data(next_blob, count))}, in);
    } else {
      y = op("Add", {x, from_bottom_or_blob("B")}, in);
    }
    // The last node is the Mul or Add that made `y`, so it takes over the top's name without an
    // Identity.
    finish_as_top(y, x);
  }

  void eltwise(const layer_t& layer) {
    const auto& p = layer.eltwise_param();
    if (layer.bottom_size() < 2) fail("needs at least two bottoms");
    std::vector<std::string> xs;
    // Each bottom is compared with the first, since Caffe wants equal shapes where ONNX would
    // broadcast silently.
    for (int i = 0; i < layer.bottom_size(); ++i) {
      xs.push_back(bottom(i));
      if (shape_of(xs.back()) != shape_of(xs.front()))
        fail(fmt::format("bottom '{}' has the shape '{}', bottom '{}' '{}'", layer.bottom(i), shape_text(shape_of(xs.back())),
                         layer.bottom(0), shape_text(shape_of(xs.front()))));
    }
    const shape_t in = shape_of(xs.front());
    using ep = caffe_pb::EltwiseParameter;
    if (p.coeff_size() && (p.operation() != ep::SUM || p.coeff_size() != layer.bottom_size()))
      fail(fmt::format("takes one coeff per bottom, for SUM only ({} given)", p.coeff_size()));
    // Coefficients are applied to the inputs before summing, and those equal to 1 cost no node. A
    // difference is written as coefficients 1 and -1.
    if (p.operation() == ep::SUM) {
      for (int i = 0; i < p.coeff_size(); ++i)
        if (p.coeff(i) != 1.0f) xs[i] = op("Mul", {xs[i], scalar("coeff", p.coeff(i))}, in);
    }
    const std::string type = p.operation() == ep::SUM ? "Add" : p.operation() == ep::PROD ? "Mul" : "Max";
    std::string y = xs[0];
    // Folds the bottoms pairwise: for a, b and c, a + b goes into a helper value and that plus c
    // into the top. At least two bottoms are guaranteed above, so the last round always names the
    // top.
    for (std::size_t i = 1; i < xs.size(); ++i)
      y = op(type, {y, xs[i]}, in, i + 1 == xs.size() ? top_value(0) : std::string{});
    set_top(0, y, in);
  }

  void concat(const layer_t& layer) {
    const auto& p = layer.concat_param();
    std::vector<std::string> xs;
    for (int i = 0; i < layer.bottom_size(); ++i) xs.push_back(bottom(i));
    if (xs.empty()) fail("has no bottom");
    shape_t out = shape_of(xs[0]);
    // The older concat_dim counts only when it is set and `axis` is not. The same rule holds for
    // slice_dim in slice().
    const auto axis = axis_of(p.has_axis() || !p.has_concat_dim() ? p.axis() : p.concat_dim(), out.size());
    for (std::size_t i = 1; i < xs.size(); ++i) {
      shape_t s = shape_of(xs[i]);
      if (s.size() != out.size()) fail(fmt::format("bottom '{}' has another number of axes", layer.bottom(i)));
      for (std::size_t a = 0; a < s.size(); ++a)
        if (static_cast<std::int64_t>(a) != axis && s[a] != out[a])
          fail(fmt::format("bottom '{}' has the shape '{}', bottom '{}' '{}'", layer.bottom(i), shape_text(s),
                           layer.bottom(0), shape_text(shape_of(xs[0]))));
      // Sizes add up along the axis: 64 and 96 channels give 160. The comparison above skips this
      // axis because `out` is growing there.
      out[axis] += s[axis];
    }
    op("Concat", xs, out, top_value(0), [&](onnx::NodeProto* n) { attr(n, "axis", axis); });
    set_top(0, blobs_value_of_last(), out);
  }

  void slice(const layer_t& layer) {
    const auto& p = layer.slice_param();
    const std::string x = bottom(0);
    const shape_t& in = shape_of(x);
    const auto axis = axis_of(p.has_axis() || !p.has_slice_dim() ? p.axis() : p.slice_dim(), in.size());
    const int tops = layer.top_size();
    shape_t points;
    try {
      // The bounds are read as one more than there are tops. Bounds {0, 3, 10} give top 0 the
      // range [0, 3) and top 1 the range [3, 10), of size 7.
      points = caffe_slice_bounds(in[axis], shape_t(p.slice_point().begin(), p.slice_point().end()), tops, axis);
    } catch (const std::invalid_argument& e) {
      // The shape helpers know no layer, so their exception is rethrown through fail(), which
      // names it.
      fail(e.what());
    }
    // One Slice per top: each a plain range, which every importer takes.
    const std::string axes = int_constant("axes", {axis});
    for (int i = 0; i < tops; ++i) {
      shape_t out = in;
      out[axis] = points[i + 1] - points[i];
      const std::string value = top_value(i);
      op("Slice", {x, int_constant("starts", {points[i]}), int_constant("ends", {points[i + 1]}), axes}, out, value);
      set_top(i, value, out);
    }
  }

  // Split and Dropout (identity when testing): each top is the bottom.
  void split(const layer_t& layer) {
    // Fetched once, before the loop: a top may bear the bottom's name, and after set_top a new
    // lookup would return the wrong value.
    const std::string x = bottom(0);
    const shape_t in = shape_of(x);
    if (layer.type() == "Dropout" && layer.top_size() != 1) fail("has more than one top");
    for (int i = 0; i < layer.top_size(); ++i) {
      const std::string value = top_value(i);
      // An Identity per top gives each its own value name, so that they can be followed and
      // requested separately.
      op("Identity", {x}, in, value);
      set_top(i, value, in);
    }
  }

  void flatten(const layer_t& layer) {
    const auto& p = layer.flatten_param();
    const std::string x = bottom(0);
    const shape_t& in = shape_of(x);
    const auto axis = axis_of(p.axis(), in.size()), end = axis_of(p.end_axis(), in.size(), "end_axis");
    if (end < axis) fail(fmt::format("end_axis {} comes before axis {}", p.end_axis(), p.axis()));
    const shape_t out = caffe_flatten_shape(in, axis, end);
    // ONNX's Flatten always gives two axes, so it fits only when everything after the batch is
    // merged.
    if (axis == 1 && end + 1 == static_cast<std::int64_t>(in.size())) {
      op("Flatten", {x}, out, top_value(0), [](onnx::NodeProto* n) { attr(n, "axis", std::int64_t{1}); });
    } else {
      shape_t target = out;
      // In Reshape, 0 copies the input's size and -1 is worked out from the rest. For 2 x 3 x 4 x
      // 5 with axes 2 to 3 merged, the output is 2 x 3 x 20 and the target {0, 3, -1}. With axis 0
      // the first entry is the -1.
      if (axis > 0) target[0] = 0;  // the batch stays as it is
      target[axis] = -1;
      op("Reshape", {x, int_constant("shape", target)}, out, top_value(0));
    }
    set_top(0, blobs_value_of_last(), out);
  }

  void reshape(const layer_t& layer) {
    const auto& p = layer.reshape_param();
    const std::string x = bottom(0);
    const shape_t& in = shape_of(x);
    const auto& dims = p.shape().dim();
    shape_t out;
    try {
      out = caffe_reshape_shape(in, shape_t(dims.begin(), dims.end()), p.axis(), p.num_axes());
    } catch (const std::invalid_argument& e) {
      fail(e.what());
    }
    // Here -1 names the place after the last axis, hence the extra 1: for rank 4 it becomes 4, not
    // 3.
    const std::int64_t axis = p.axis() < 0 ? p.axis() + static_cast<std::int64_t>(in.size()) + 1 : p.axis();
    int infer = -1;
    // `dims` describes the output from `axis` on, so the inferred entry sits at axis + i there.
    for (int i = 0; i < dims.size(); ++i)
      if (dims[i] == -1) infer = static_cast<int>(axis) + i;
    shape_t target = out;
    // Axes before `axis` are untouched, and a first entry of 0 copies the batch. For a 64 x 800
    // bottom with dims {0, 2, -1}, `out` is 64 x 2 x 400 and the target {0, 2, -1}.
    if (axis > 0 || (dims.size() > 0 && dims[0] == 0)) target[0] = 0;  // the batch stays as it is
    if (infer >= 0) target[infer] = -1;
    op("Reshape", {x, int_constant("shape", target)}, out, top_value(0));
    set_top(0, blobs_value_of_last(), out);
  }

  void softmax(const layer_t& layer) {
    const std::string x = bottom(0);
    const auto axis = axis_of(layer.softmax_param().axis(), shape_of(x).size());
    op("Softmax", {x}, shape_of(x), top_value(0), [&](onnx::NodeProto* n) { attr(n, "axis", axis); });
    set_top(0, blobs_value_of_last(), shape_of(x));
  }

  // The class index (a float, as Caffe writes it) of each sample, or along `axis`; with
  // out_max_val beside its value (without axis) or the value alone (with axis).
  void argmax(const layer_t& layer) {
    const auto& p = layer.argmax_param();
    // The test is `> 1` because this layer's own write is not yet counted off: a count of 2 means
    // that a later layer writes the same top.
    for (const auto& top : layer.top())
      if (read_after_last_write_.count(top) || writers_left_[top] > 1)
        fail(fmt::format("its top '{}' is read by another layer; ArgMax must end the net", top));
    if (p.top_k() != 1) fail(fmt::format("top_k {} is not supported, only 1", p.top_k()));
    const std::string x = bottom(0);
    const shape_t& in = shape_of(x);
    // ONNX gives the index as int64. The Cast makes it a float, which the graph's outputs are
    // declared as and which Concat needs to join it with the maximum.
    auto arg_max = [&](const std::string& v, std::int64_t axis, shape_t shape) {
      const std::string index = op("ArgMax", {v}, shape, {}, [&](onnx::NodeProto* n) {
        attr(n, "axis", axis);
        attr(n, "keepdims", std::int64_t{1});
      });
      return op("Cast", {index}, shape, {}, [](onnx::NodeProto* n) { attr(n, "to", std::int64_t{onnx::TensorProto::FLOAT}); });
    };
    auto reduce_max = [&](const std::string& v, std::int64_t axis, shape_t shape) {
      return op("ReduceMax", {v}, shape, {}, [&](onnx::NodeProto* n) {
        attr(n, "axes", shape_t{axis});
        attr(n, "keepdims", std::int64_t{1});
      });
    };
    std::string y;
    shape_t out;
    if (p.has_axis()) {
      const auto axis = axis_of(p.axis(), in.size());
      // The reduced axis stays with size 1, so the rank does not change: 1 x 21 x 8 x 8 with axis
      // 1 gives 1 x 1 x 8 x 8.
      out = in;
      out[axis] = 1;
      y = p.out_max_val() ? reduce_max(x, axis, out) : arg_max(x, axis, out);
    } else {
      // Without an axis, everything after the batch counts as one row of scores per sample. Scores
      // {0.1, 0.7, 0.2} give 1, or the pair {1, 0.7} with out_max_val; for 64 samples the output
      // is 64 x 1 x 1 or 64 x 2 x 1.
      const shape_t rows = {in[0], count_of(in, 1)}, one = {in[0], 1};
      const std::string flat =
          in.size() == 2 ? x : op("Flatten", {x}, rows, {}, [](onnx::NodeProto* n) { attr(n, "axis", std::int64_t{1}); });
      y = arg_max(flat, 1, one);
      std::int64_t width = 1;
      if (p.out_max_val()) {
        y = op("Concat", {y, reduce_max(flat, 1, one)}, {in[0], 2}, {}, [](onnx::NodeProto* n) { attr(n, "axis", std::int64_t{1}); });
        width = 2;
      }
      out = {in[0], width, 1};
      // The leading 0 copies the batch size from the input.
      y = op("Reshape", {y, int_constant("shape", {0, width, 1})}, out);
    }
    finish_as_top(y, x);
  }

  const caffe_pb::NetParameter& net_;
  std::string source_;
  std::vector<std::string> requested_;
  // The layer being converted, a pointer into net_; null until run() sets it, so helpers that use
  // it cannot be called earlier.
  const layer_t* layer_ = nullptr;
  int nodes_named_ = 0;
  onnx::ModelProto model_;
  onnx_export result_;
  std::map<std::string, std::string> blobs_;  // Caffe blob -> ONNX value holding it now
  std::map<std::string, shape_t> shapes_;     // ONNX value -> shape
  std::map<std::string, int> writers_left_;   // Caffe blob -> layers still to write it
  std::set<std::string> read_after_last_write_;  // Caffe blobs some layer reads after their last value
  std::set<std::string> names_;               // ONNX values and initializers so far
  // Kept apart from names_, so that a node and the value it writes can both be called "conv1".
  std::set<std::string> node_names_;
};

}  // namespace

// Nothing but care ties this list to the handler table in convert(): a type added to one must be
// added to the other.
const std::vector<std::string>& onnx_supported_layer_types() {
  static const std::vector<std::string> types = {
      "Input", "Convolution", "Deconvolution", "InnerProduct", "ReLU", "PReLU", "ELU", "Sigmoid", "TanH",
      "AbsVal", "Power", "BNLL", "Exp", "Log", "Pooling", "LRN", "BatchNorm", "Scale", "Bias", "Eltwise",
      "Concat", "Slice", "Split", "Flatten", "Reshape", "Dropout", "Softmax", "ArgMax"};
  return types;
}

// Makes a fresh exporter for each call, since run() uses its state up. With `outputs` empty, the
// tops that no later layer reads are given.
onnx_export export_onnx(const caffe_pb::NetParameter& net, const std::string& source,
                        const std::vector<std::string>& outputs) {
  return exporter(net, source, outputs).run();
}

}  // namespace cls_pred::caffe
