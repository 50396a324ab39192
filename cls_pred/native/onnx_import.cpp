/*
 * Translates an ONNX graph, for one fixed input size, into a Caffe network of layers the native
 * engine plans. import_onnx parses the bytes and gives them to an importer, whose run() marks the
 * nodes the output depends on, registers the Constant nodes and then translates the rest in graph
 * order. Each node's handler looks its inputs up among the computed values or the constants, then
 * adds layers, records another view of an existing blob, or stores a result computed on the spot.
 * Patterns that exporters spread over several nodes are matched forward from their first node; the
 * nodes they cover are marked absorbed and skipped later. Whatever cannot be expressed exactly
 * ends in an error that names the node.
 */
#include "cls_pred/native/onnx_import.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>
#include <deque>
#include <map>
#include <optional>
#include <set>

#include <fmt/format.h>
#include <fmt/ranges.h>
#include <onnx/onnx_pb.h>

#include "cls_pred/caffe/shapes.h"
#include "cls_pred/errors.h"
#include "cls_pred/native/graph.h"
#include "cls_pred/native/onnx_fold.h"

namespace cls_pred::native {
namespace {

using caffe_pb::PoolingParameter;

/// What a value is to the importer: the Caffe blob that holds it and the ONNX shape it has. A
/// Flatten or Reshape gives a view (another shape over the same blob); a Pad a blob still to be
/// padded by the convolution or pooling that reads it.
struct value {
  // May differ from the ONNX name: a Dropout's output, for example, shares its input's blob.
  std::string blob;
  // `dims` is the shape later nodes see, `blob_dims` the shape Caffe's blob really has. After a
  // Pad, `dims` includes the padding and `blob_dims` does not.
  shape dims, blob_dims;
  std::array<std::int64_t, 4> pad{};  ///< begin h, begin w, end h, end w
  bool padded = false;
  // A Pad's result is left out although its shapes differ too: its blob holds fewer values than
  // `dims` asks for, so a Reshape could not produce it.
  bool view() const { return !padded && dims != blob_dims; }
};

/// The Caffe layer types each operator becomes; those whose types the planner runs are offered.
const std::vector<std::pair<std::string, std::vector<std::string>>>& operator_types() {
  // Serves the list shown in error messages; translate() decides on its own what is run, so a new
  // operator has to be added in both places. An empty list means that no layer type is needed,
  // because the node is folded, aliased or turned into a view.
  static const std::vector<std::pair<std::string, std::vector<std::string>>> ops = {
      {"Abs", {"AbsVal"}},
      {"Add", {"Power"}},
      {"Cast", {}},
      {"Clip", {"Clip"}},
      {"ConstantOfShape", {}},
      {"AveragePool", {"Pooling"}},
      {"BatchNormalization", {"Scale"}},
      {"Concat", {"Concat"}},
      {"Constant", {}},
      {"Conv", {"Convolution"}},
      {"Div", {"Power"}},
      {"Dropout", {}},
      {"Elu", {"ELU"}},
      {"Erf", {"GELU"}},
      {"Exp", {"Exp"}},
      {"Flatten", {}},
      {"Gemm", {"InnerProduct"}},
      {"GlobalAveragePool", {"Pooling"}},
      {"Gather", {"Slice"}},
      {"GlobalMaxPool", {"Pooling"}},
      {"HardSigmoid", {"Power", "Clip"}},
      {"HardSwish", {"Power", "Clip", "Eltwise"}},
      {"Identity", {}},
      {"LRN", {"LRN"}},
      {"LayerNormalization", {"LayerNorm"}},
      {"LeakyRelu", {"ReLU"}},
      {"Log", {"Log"}},
      {"MatMul", {"InnerProduct", "MatMul"}},
      {"Max", {"Eltwise"}},
      {"MaxPool", {"Pooling"}},
      {"Mul", {"Power"}},
      {"PRelu", {"PReLU"}},
      {"Range", {}},
      {"ReduceMean", {"Pooling"}},
      {"Pad", {}},
      {"Pow", {"Power"}},
      {"Relu", {"ReLU"}},
      {"Reshape", {}},
      {"Shape", {}},
      {"Sigmoid", {"Sigmoid"}},
      {"Slice", {"Slice"}},
      {"Softmax", {"Softmax"}},
      {"Softplus", {"BNLL"}},
      {"Split", {"Slice"}},
      {"Squeeze", {}},
      {"Sub", {"Power"}},
      {"Tanh", {"TanH"}},
      {"Transpose", {"Permute"}},
      {"Unsqueeze", {}},
  };
  return ops;
}

// layer() makes the same test before it adds anything, so the operators listed in messages and the
// layers refused depend on one source.
bool runs(const std::string& caffe_type) {
  const auto& t = native_layer_types();
  return std::find(t.begin(), t.end(), caffe_type) != t.end();
}

std::vector<std::string> native_operators() {
  std::vector<std::string> names;
  // An operator made of several layers counts only when all of them run. An empty list passes as
  // well, which keeps Constant, Shape and the like in the result.
  for (const auto& [op, types] : operator_types())
    if (std::all_of(types.begin(), types.end(), runs)) names.push_back(op);
  std::sort(names.begin(), names.end());
  return names;
}

// `b` must be positive. C++ division cuts toward 0, which already rounds a negative quotient up: 7
// / 2 gives 4 and -3 / 2 gives -1.
std::int64_t ceil_div(std::int64_t a, std::int64_t b) { return a >= 0 ? (a + b - 1) / b : -((-a) / b); }

// Good for one run: it keeps references and pointers into the model and the source name, so both
// must outlive it, and run() moves the finished network out.
class importer {
 public:
  importer(const onnx::ModelProto& model, const std::string& source) : g_(model.graph()), source_(source) {
    // The default operator set is spelled either as an empty domain or as ai.onnx. Its version
    // decides, all through this class, whether a setting is read from an attribute or from an
    // input.
    for (const auto& o : model.opset_import())
      if (o.domain().empty() || o.domain() == "ai.onnx") opset_ = o.version();
    for (const auto& t : g_.initializer()) consts_[t.name()] = &t;
    for (int i = 0; i < g_.node_size(); ++i)
      for (const auto& o : g_.node(i).output()) producer_[o] = i;
    // A node that reads the same value twice is entered twice, so Mul(x, x) counts as two readers
    // of x and sole_reader will not take it for a single one.
    for (int i = 0; i < g_.node_size(); ++i)
      for (const auto& x : g_.node(i).input())
        if (!x.empty()) readers_[x].push_back(i);
  }

  onnx_import run(std::array<int, 4> input, const std::string& output) {
    std::string input_name;
    // A model may list its initialisers among the graph's inputs too; those are constants and are
    // passed over.
    for (const auto& i : g_.input())
      if (!consts_.count(i.name())) input_name = i.name();
    auto* in = net_.add_layer();
    in->set_name(input_name);
    in->set_type("Input");
    in->add_top(input_name);
    auto* s = in->mutable_input_param()->add_shape();
    for (int d : input) s->add_dim(d);
    const shape dims(input.begin(), input.end());
    // The Input layer is built by hand and not by layer(), so its value has to be recorded here
    // for the first nodes to find.
    values_[input_name] = {input_name, dims, dims};

    const std::vector<bool> needed = needed_nodes(output);
    // Constants first: the patterns read from a node on look at the constants of the nodes after it.
    for (int i = 0; i < g_.node_size(); ++i)
      if (needed[i] && g_.node(i).op_type() == "Constant") translate(i);
    for (int i = 0; i < g_.node_size(); ++i)
      if (needed[i] && !absorbed_.count(i) && g_.node(i).op_type() != "Constant") translate(i);
    const auto it = values_.find(output);
    // A result that was folded to a constant ends here too: it is kept in consts_ and has no blob
    // to read.
    if (it == values_.end()) throw error(fmt::format("{}: no value '{}' to read the result from", source_, output));
    // A Pad only records its zeros for the next layer, so as the last node it would leave a blob
    // without them.
    if (it->second.padded) throw error(fmt::format("{}: its output '{}' is a Pad's result", source_, output));
    // The blob's name is returned, not the ONNX name, since the output may be an alias or a view
    // of another layer's result.
    return {std::move(net_), it->second.blob};
  }

 private:
  const onnx::GraphProto& g_;
  const std::string& source_;
  std::int64_t opset_ = 0;
  std::map<std::string, const onnx::TensorProto*> consts_;
  // A deque because consts_ holds pointers to its elements: emplace_back leaves them in place,
  // where a growing vector would move them.
  std::deque<onnx::TensorProto> owned_;
  std::map<std::string, int> producer_;
  // Indices of the nodes that read each value, over the whole graph and not only the needed part.
  std::map<std::string, std::vector<int>> readers_;
  // Indices of nodes already covered by a layer made for an earlier node.
  std::set<int> absorbed_;
  // Handlers hold references to entries while layer() adds new ones, which std::map allows.
  // Assigning to a name that exists changes its entry in place, and plain() makes use of that.
  std::map<std::string, value> values_;
  caffe_pb::NetParameter net_;
  // Mutable so that the const helper at() can switch it for a moment.
  mutable const onnx::NodeProto* node_ = nullptr;  // the node being read, named by errors

  /// `f` read with `n` as the node at hand (its inputs, attributes and errors).
  template <typename F>
  auto at(const onnx::NodeProto& n, F f) const {
    // Pattern matching reads other nodes' attributes and constants through the same helpers, all
    // of which look at node_. If `f` throws, node_ stays on `n`, but fail() has by then built its
    // message with the right node, and the error ends the import.
    const onnx::NodeProto* saved = node_;
    node_ = &n;
    auto r = f();
    node_ = saved;
    return r;
  }

  // Only what the output needs: a branch to another output may hold operators native lacks.
  std::vector<bool> needed_nodes(const std::string& output) const {
    std::vector<bool> needed(g_.node_size(), false);
    std::set<std::string> wanted = {output};
    // ONNX lists nodes so that producers come before readers. Walking backwards therefore meets
    // every reader first, and one pass is enough.
    for (int i = g_.node_size() - 1; i >= 0; --i) {
      const auto& n = g_.node(i);
      if (std::none_of(n.output().begin(), n.output().end(), [&](const std::string& o) { return wanted.count(o); }))
        continue;
      needed[i] = true;
      wanted.insert(n.input().begin(), n.input().end());
    }
    return needed;
  }

  std::string node_name(const onnx::NodeProto& n) const {
    // Names are optional in ONNX, so the first output's name stands in.
    return n.name().empty() ? (n.output_size() ? n.output(0) : std::string("?")) : n.name();
  }

  // Reads node_, so it may be called only once a node is being translated; run() builds its own
  // messages for that reason.
  [[noreturn]] void fail(const std::string& what) const {
    throw error(fmt::format("{}: node '{}' ({}): {}", source_, node_name(*node_), node_->op_type(), what));
  }
  // For a model that may be valid ONNX but lies outside what this engine covers: it adds the list
  // of operators and points to the other engine. fail() alone is used mostly for input that
  // contradicts itself.
  [[noreturn]] void not_native(const std::string& what) const {
    fail(fmt::format("{}; engine native runs {} (engine onnx runs it)", what, fmt::join(native_operators(), ", ")));
  }

  // --- attributes and constants
  const onnx::AttributeProto* attr(const char* name) const {
    for (const auto& a : node_->attribute())
      if (a.name() == name) return &a;
    return nullptr;
  }
  std::int64_t attr_int(const char* name, std::int64_t fallback) const {
    const auto* a = attr(name);
    return a ? a->i() : fallback;
  }
  float attr_float(const char* name, float fallback) const {
    const auto* a = attr(name);
    return a ? a->f() : fallback;
  }
  // The fallback replaces only an absent attribute; one that is present but empty gives an empty
  // list.
  std::vector<std::int64_t> attr_ints(const char* name, std::vector<std::int64_t> fallback) const {
    const auto* a = attr(name);
    return a ? std::vector<std::int64_t>(a->ints().begin(), a->ints().end()) : fallback;
  }
  std::string attr_text(const char* name, std::string fallback) const {
    const auto* a = attr(name);
    return a ? a->s() : fallback;
  }

  // Finds initialisers, Constant nodes and folded results alike, so handlers need not know where a
  // constant came from.
  const onnx::TensorProto* constant_of(const std::string& name) const {
    const auto it = consts_.find(name);
    return it == consts_.end() ? nullptr : it->second;
  }
  bool is_constant(int i) const { return i < node_->input_size() && constant_of(node_->input(i)); }
  bool has_input(int i) const { return i < node_->input_size() && !node_->input(i).empty(); }

  // The one way by which floats(), ints() and the shape checks reach a constant. It refuses
  // externally stored data here because such a tensor carries a shape but none of its values.
  const onnx::TensorProto& tensor(int i) const {
    if (!has_input(i)) fail(fmt::format("has no input {}", i + 1));
    const auto* t = constant_of(node_->input(i));
    if (!t) fail(fmt::format("takes its input '{}' from a value computed at run time; engine native takes it only as "
                             "a constant (an initialiser), as shapes and weights must be known when the model loads "
                             "(engine onnx runs it)",
                             node_->input(i)));
    if (t->data_location() == onnx::TensorProto::EXTERNAL)
      fail(fmt::format("its tensor '{}' is stored outside the model file, which is not read", t->name()));
    return *t;
  }
  static shape dims_of(const onnx::TensorProto& t) { return shape(t.dims().begin(), t.dims().end()); }

  template <typename T>
  static std::vector<T> raw(const onnx::TensorProto& t) {
    // raw_data is a byte string with no promise of alignment, hence the copy instead of a cast.
    // The bytes are taken in ONNX's little-endian order as they stand, and a tail too short for a
    // whole T is dropped.
    std::vector<T> v(t.raw_data().size() / sizeof(T));
    std::memcpy(v.data(), t.raw_data().data(), v.size() * sizeof(T));
    return v;
  }

  std::vector<float> floats(int i) const {
    const auto& t = tensor(i);
    std::vector<float> v;
    if (t.data_type() == onnx::TensorProto::FLOAT) {
      v = t.has_raw_data() ? raw<float>(t) : std::vector<float>(t.float_data().begin(), t.float_data().end());
    } else if (t.data_type() == onnx::TensorProto::DOUBLE) {
      const auto d = t.has_raw_data() ? raw<double>(t) : std::vector<double>(t.double_data().begin(), t.double_data().end());
      v.assign(d.begin(), d.end());
    } else {
      fail(fmt::format("its tensor '{}' is of ONNX data type {}; engine native reads float and double", t.name(),
                       t.data_type()));
    }
    // Later code indexes by the shape alone, for instance when a matrix is transposed, so a count
    // that disagrees has to stop here.
    if (static_cast<std::int64_t>(v.size()) != count(dims_of(t)))
      fail(fmt::format("its tensor '{}' holds {} values for the shape {}", t.name(), v.size(), fmt::join(t.dims(), " x ")));
    return v;
  }

  std::vector<std::int64_t> ints(int i) const {
    // For shapes, axes, pads and indices. INT32 is widened so that callers deal with one type.
    const auto& t = tensor(i);
    if (t.data_type() == onnx::TensorProto::INT64)
      return t.has_raw_data() ? raw<std::int64_t>(t) : std::vector<std::int64_t>(t.int64_data().begin(), t.int64_data().end());
    if (t.data_type() == onnx::TensorProto::INT32) {
      const auto v = t.has_raw_data() ? raw<std::int32_t>(t) : std::vector<std::int32_t>(t.int32_data().begin(), t.int32_data().end());
      return std::vector<std::int64_t>(v.begin(), v.end());
    }
    fail(fmt::format("its tensor '{}' must hold integers", t.name()));
  }

  // --- values and layers
  /// Input i, a constant made a blob of its own when it is one (a class token joined to the patches).
  const value& input_or_constant(int i) {
    // Once added, the constant has an entry in values_, so a second reader of it passes this test
    // and shares the Const layer.
    if (has_input(i) && !values_.count(node_->input(i)) && constant_of(node_->input(i))) {
      const std::string& name = node_->input(i);
      const shape d = dims_of(tensor(i));
      add_blob(layer("Const", {}, d, name), d, floats(i));
    }
    return input(i);
  }
  const value& input(int i) const {
    if (!has_input(i)) fail(fmt::format("has no input {}", i + 1));
    // Only values that have a blob are found. A constant is reported on its own, since its name
    // does exist but this handler wants computed data.
    const auto it = values_.find(node_->input(i));
    if (it == values_.end()) {
      if (constant_of(node_->input(i))) fail(fmt::format("takes the constant '{}' as its data", node_->input(i)));
      fail(fmt::format("reads '{}', which no node before it gives", node_->input(i)));
    }
    return it->second;
  }
  /// Input i as a blob of its own shape, with no padding left to do: a view becomes a Reshape.
  const value& plain(int i) {
    const value& v = input(i);
    // Handlers with no use for a pending Pad call this only for its error: on a padded value it
    // does not return.
    if (v.padded) not_native("reads a Pad's result; engine native pads only for Conv and AveragePool");
    if (!v.view()) return v;
    const std::string& name = node_->input(i);  // a value name no blob has yet
    // layer() overwrites this value's own entry, so the Reshape is added once: later readers find
    // a plain blob, and a reference to the entry taken earlier sees the new blob as well.
    auto* l = layer("Reshape", {v.blob}, v.dims, name);
    for (auto d : values_[name].dims) l->mutable_reshape_param()->mutable_shape()->add_dim(d);
    return values_[name];
  }
  const std::string& out(int i = 0) const {
    if (node_->output_size() <= i || node_->output(i).empty()) fail("has no output");
    return node_->output(i);
  }
  // Extra outputs that no node reads are let through, such as a Dropout's mask.
  void only_one_output() const {
    for (int i = 1; i < node_->output_size(); ++i)
      if (!node_->output(i).empty() && readers_.count(node_->output(i)))
        fail(fmt::format("its output '{}' is read; engine native gives a node's first output only", node_->output(i)));
  }

  // Adds a layer named after its output and records that output as a plain value of shape `dims`.
  // Callers then fill in the parameters through the returned pointer. The shape is taken on trust,
  // so each handler has to work it out itself.
  caffe_pb::LayerParameter* layer(const std::string& type, const std::vector<std::string>& bottoms, const shape& dims,
                                  const std::string& top) {
    if (!runs(type)) not_native(fmt::format("engine native has no {} layer for it", type));
    auto* l = net_.add_layer();
    l->set_name(top);
    l->set_type(type);
    for (const auto& b : bottoms) l->add_bottom(b);
    l->add_top(top);
    values_[top] = {top, dims, dims};
    return l;
  }
  // Does not compare the number of values with `dims`; the caller must. The order of calls matters
  // too, since Caffe tells weights from bias by position.
  static void add_blob(caffe_pb::LayerParameter* l, const shape& dims, const std::vector<float>& data) {
    auto* b = l->add_blobs();
    for (auto d : dims) b->mutable_shape()->add_dim(d);
    b->mutable_data()->Add(data.begin(), data.end());
  }

  /// The one node reading `name`, when `op` is its type.
  const onnx::NodeProto* sole_reader(const std::string& name, const char* op, int* index = nullptr) const {
    // A pattern may swallow a value only if nobody else needs it, so a second reader or a place
    // among the graph's outputs gives null. `index` is written only on a match.
    const auto it = readers_.find(name);
    if (it == readers_.end() || it->second.size() != 1) return nullptr;
    for (const auto& o : g_.output())
      if (o.name() == name) return nullptr;
    const auto& n = g_.node(it->second[0]);
    if (n.op_type() != op) return nullptr;
    if (index) *index = it->second[0];
    return &n;
  }
  /// The scalar constant that `n` combines with `x`, if it has one.
  std::optional<float> scalar_operand(const onnx::NodeProto& n, const std::string& x, bool either_side) const {
    if (n.input_size() != 2) return std::nullopt;
    for (int side = 0; side < 2; ++side) {
      // With either_side false, `x` has to come first: Pow(x, 2) is a square, while Pow(2, x) is
      // not.
      if (n.input(side) != x || (side == 1 && !either_side)) continue;
      const auto* t = constant_of(n.input(1 - side));
      // Accepts one value of any rank, so a scalar, {1} and {1, 1} are alike. The empty result
      // compares unequal to any number, which lets callers write a test such as `!= 1.0f` for both
      // cases.
      if (!t || count(dims_of(*t)) != 1) continue;
      return at(n, [&] { return floats(1 - side)[0]; });
    }
    return std::nullopt;
  }

  // Adds no layer: the output becomes a second name for the same blob, with any view or pending
  // Pad copied along.
  void alias(const value& v) { values_[out()] = v; }

  void translate(int index) {
    node_ = &g_.node(index);
    if (!node_->domain().empty() && node_->domain() != "ai.onnx")
      not_native(fmt::format("engine native runs the default domain's operators only, not '{}'", node_->domain()));
    const std::string& op = node_->op_type();
    if (op == "Constant") return constant();
    // Tried before the handlers because operators such as Add, Gather, Slice and Reshape serve
    // both shape arithmetic and real data. fold() returns false as soon as an input is only known
    // at run time, and the node goes on to its handler.
    if (foldable(op) && fold()) return;
    if (op == "Clip") return clip();
    if (op == "HardSigmoid") return hard_sigmoid(plain(0), attr_float("alpha", 0.2f), attr_float("beta", 0.5f), out());
    if (op == "HardSwish") return hard_swish(plain(0), out());
    if (op == "ReduceMean") return reduce_mean();
    if (op == "LayerNormalization") return layer_normalization();
    if (op == "Transpose") return transpose();
    if (op == "Slice") return slice();
    if (op == "Gather") return gather();
    if (op == "Split") return split();
    if (op == "Conv") return convolution();
    if (op == "Pad") return pad();
    if (op == "MaxPool" || op == "AveragePool") return pooling(op == "MaxPool");
    if (op == "GlobalAveragePool" || op == "GlobalMaxPool") return global_pooling(op == "GlobalMaxPool");
    if (op == "Relu" || op == "LeakyRelu") return relu(op == "Relu" ? 0.0f : attr_float("alpha", 0.01f));
    if (op == "Gemm") return gemm();
    if (op == "MatMul") return matmul();
    if (op == "Flatten") return flatten();
    if (op == "Reshape") return reshape();
    if (op == "Concat") return concat();
    if (op == "Softmax") return softmax();
    // At inference Dropout passes its input through unchanged.
    if (op == "Dropout" || op == "Identity") {
      only_one_output();
      return alias(input(0));
    }
    if (op == "LRN") return lrn();
    if (op == "BatchNormalization") return batch_norm();
    if (op == "PRelu") return prelu();
    // One input, one layer, same shape. Softplus is log(1 + exp(x)), which is what Caffe calls
    // BNLL.
    static const std::map<std::string, std::string> unary = {{"Sigmoid", "Sigmoid"}, {"Tanh", "TanH"}, {"Abs", "AbsVal"},
                                                             {"Elu", "ELU"},         {"Exp", "Exp"},   {"Log", "Log"},
                                                             {"Softplus", "BNLL"}};
    if (const auto u = unary.find(op); u != unary.end()) {
      const value& x = plain(0);
      auto* l = layer(u->second, {x.blob}, x.dims, out());
      if (op == "Elu") l->mutable_elu_param()->set_alpha(attr_float("alpha", 1.0f));
      return;
    }
    if (op == "Mul" || op == "Add" || op == "Sub" || op == "Div" || op == "Pow" || op == "Max")
      return binary(op);
    // Operators that are run only as constants or as part of a pattern also arrive here when they
    // stand alone, for example Erf outside a GELU or Sqrt of computed data.
    not_native("is an operator engine native does not run");
  }

  void constant() {
    const auto* a = node_->attribute_size() == 1 ? &node_->attribute(0) : nullptr;
    if (!a) fail("needs one attribute");
    if (a->name() == "value") {
      // Points into the node's own attribute, without a copy; the graph outlives the importer.
      consts_[out()] = &a->t();
      return;
    }
    // The short forms carry bare numbers, so a tensor is built for them and kept in owned_. A
    // single value gets no axis and stays a scalar, a list gets one axis.
    onnx::TensorProto& t = owned_.emplace_back();
    t.set_name(out());
    if (a->name() == "value_float" || a->name() == "value_floats") {
      t.set_data_type(onnx::TensorProto::FLOAT);
      if (a->name() == "value_float") t.add_float_data(a->f());
      else t.mutable_float_data()->Add(a->floats().begin(), a->floats().end()), t.add_dims(a->floats_size());
    } else if (a->name() == "value_int" || a->name() == "value_ints") {
      t.set_data_type(onnx::TensorProto::INT64);
      if (a->name() == "value_int") t.add_int64_data(a->i());
      else t.mutable_int64_data()->Add(a->ints().begin(), a->ints().end()), t.add_dims(a->ints_size());
    } else {
      not_native(fmt::format("its attribute '{}' is not read", a->name()));
    }
    consts_[out()] = &t;
  }

  /// Begin and end pads (h, w) from `pads` of a 2-D window and the auto_pad setting.
  std::array<std::int64_t, 4> window_pads(const shape& in, const shape& kernel, const shape& stride,
                                          const shape& dilation) const {
    const std::string automatic = attr_text("auto_pad", "NOTSET");
    // VALID means no padding, whatever a `pads` attribute says.
    if (automatic == "VALID") return {};
    if (automatic == "SAME_UPPER" || automatic == "SAME_LOWER") {
      std::array<std::int64_t, 4> p{};
      for (int a = 0; a < 2; ++a) {
        const std::int64_t span = (kernel[a] - 1) * dilation[a] + 1;
        // SAME asks for ceil(in / stride) windows. With input 224, kernel 7 and stride 2 that is
        // 112, so the padding is 111 * 2 + 7 - 224 = 5: SAME_UPPER puts 2 before and 3 after,
        // SAME_LOWER 3 before and 2 after.
        const std::int64_t total = std::max<std::int64_t>(0, (ceil_div(in[2 + a], stride[a]) - 1) * stride[a] + span - in[2 + a]);
        p[a] = automatic == "SAME_UPPER" ? total / 2 : total - total / 2;
        p[2 + a] = total - p[a];
      }
      return p;
    }
    if (automatic != "NOTSET") fail(fmt::format("auto_pad '{}' is not an ONNX setting", automatic));
    const auto pads = attr_ints("pads", {0, 0, 0, 0});
    if (pads.size() != 4 || *std::min_element(pads.begin(), pads.end()) < 0)
      fail(fmt::format("pads {} must be four values of at least 0", fmt::join(pads, ", ")));
    // ONNX's order for two axes is both begins and then both ends, the same order as value::pad,
    // so the two can be added entry by entry.
    return {pads[0], pads[1], pads[2], pads[3]};
  }

  shape window_attr(const char* name, std::int64_t fallback) const {
    // A fallback of 0 makes the attribute compulsory, since the test below refuses it; pooling
    // uses that for kernel_shape.
    const auto v = attr_ints(name, {fallback, fallback});
    if (v.size() != 2 || *std::min_element(v.begin(), v.end()) <= 0)
      not_native(fmt::format("its {} {} are not two positive values; engine native runs 2-D windows",
                             name, fmt::join(v, ", ")));
    return v;
  }

  const value& spatial(int i) {
    // Lets a padded value through as it is, unlike plain(), so a caller must either use x.pad or
    // refuse x.padded.
    const value& v = input(i).padded ? input(i) : plain(i);
    if (v.dims.size() != 4) not_native(fmt::format("its input has {} axes; engine native runs 2-D images (4 axes)", v.dims.size()));
    return v;
  }

  void convolution() {
    const value& x = spatial(0);
    const shape w = dims_of(tensor(1));
    if (w.size() != 4) not_native("its weights are not 4-axis; engine native runs 2-D convolutions");
    const std::int64_t group = attr_int("group", 1);
    // ONNX weights are outputs x inputs per group x height x width, which is Caffe's order too, so
    // they can be copied as they are once the counts agree.
    if (group <= 0 || w[1] * group != x.dims[1] || w[0] % group)
      fail(fmt::format("weights {} do not fit {} input channels in group {}", fmt::join(w, " x "), x.dims[1], group));
    const shape kernel = attr_ints("kernel_shape", {w[2], w[3]});
    if (kernel != shape{w[2], w[3]}) fail("kernel_shape differs from its weights");
    const shape stride = window_attr("strides", 1), dilation = window_attr("dilations", 1);
    auto p = window_pads(x.dims, kernel, stride, dilation);
    // A Pad before the convolution becomes part of its own padding. The window count below
    // therefore starts from blob_dims, which lacks those zeros; starting from x.dims would count
    // them twice.
    for (int a = 0; a < 4; ++a) p[a] += x.pad[a];
    shape o = {x.dims[0], w[0], 0, 0};
    const std::int64_t in_h = x.blob_dims[2], in_w = x.blob_dims[3];
    for (int a = 0; a < 2; ++a) {
      const std::int64_t span = (kernel[a] - 1) * dilation[a] + 1;
      const std::int64_t in = a ? in_w : in_h;
      // Input 224, kernel 7, stride 2 with pads 3 and 2 gives (224 + 5 - 7) / 2 + 1 = 112. Caffe
      // with 3 on both sides gives 223 / 2 + 1 = 112 too, so it is accepted. With 2 and 3 Caffe
      // would pad 2 twice and get 111, so it is refused.
      o[2 + a] = (in + p[a] + p[2 + a] - span) / stride[a] + 1;
      // Caffe pads both ends alike: other pads are exact only where they give the same windows.
      if (o[2 + a] <= 0 || caffe::caffe_conv_out(in, kernel[a], stride[a], p[a], dilation[a]) != o[2 + a])
        not_native(fmt::format("its pads {} give windows that Caffe's equal padding of both sides does not",
                               fmt::join(p, ", ")));
    }
    auto* l = layer("Convolution", {x.blob}, o, out());
    auto* c = l->mutable_convolution_param();
    c->set_num_output(static_cast<std::uint32_t>(w[0]));
    c->set_group(static_cast<std::uint32_t>(group));
    c->set_kernel_h(static_cast<std::uint32_t>(kernel[0])), c->set_kernel_w(static_cast<std::uint32_t>(kernel[1]));
    c->set_stride_h(static_cast<std::uint32_t>(stride[0])), c->set_stride_w(static_cast<std::uint32_t>(stride[1]));
    // Only the begin pads are passed on; the test above has made sure that the end pads make no
    // difference to the windows.
    c->set_pad_h(static_cast<std::uint32_t>(p[0])), c->set_pad_w(static_cast<std::uint32_t>(p[1]));
    c->add_dilation(static_cast<std::uint32_t>(dilation[0])), c->add_dilation(static_cast<std::uint32_t>(dilation[1]));
    add_blob(l, w, floats(1));
    // The bias blob has to follow the weights and be there exactly when bias_term says so.
    c->set_bias_term(has_input(2));
    if (has_input(2)) {
      const auto b = floats(2);
      if (static_cast<std::int64_t>(b.size()) != w[0]) fail(fmt::format("bias of {} values for {} outputs", b.size(), w[0]));
      add_blob(l, {w[0]}, b);
    }
  }

  void pad() {
    // Opset 11 moved the pads, and the fill value below, from attributes to inputs.
    const auto pads = opset_ >= 11 ? ints(1) : attr_ints("pads", {});
    // Nothing to pad (a size that is already a multiple of a window): the input itself.
    if (!pads.empty() && std::all_of(pads.begin(), pads.end(), [](std::int64_t p) { return p == 0; })) {
      if (static_cast<std::size_t>(pads.size()) != 2 * input(0).dims.size())
        fail(fmt::format("gives {} pads for {} axes", pads.size(), input(0).dims.size()));
      return alias(input(0));
    }
    const value& x = spatial(0);
    // spatial() hands padded values through, so two Pads in a row have to be refused here.
    if (x.padded) not_native("pads a Pad's result");
    if (attr_text("mode", "constant") != "constant") not_native("pads by reflection or edge; engine native pads with zeros");
    const float fill = opset_ >= 11 ? (has_input(2) ? floats(2).at(0) : 0.0f) : attr_float("value", 0.0f);
    // For four axes the order is begin N, C, H, W and then end N, C, H, W. Entries 0, 1, 4 and 5
    // pad batch and channels and must be 0.
    if (pads.size() != 8 || pads[0] || pads[1] || pads[4] || pads[5] || fill != 0.0f ||
        *std::min_element(pads.begin(), pads.end()) < 0)
      not_native(fmt::format("pads {} with {}; engine native pads height and width with zeros", fmt::join(pads, ", "), fill));
    // Adds no layer. Pads of 1 around 1 x 64 x 112 x 112 give a value with dims 114 x 114 over a
    // blob that is still 112 x 112, and the convolution or average pooling that reads it does the
    // padding.
    value v = x;
    v.padded = true;
    v.pad = {pads[2], pads[3], pads[6], pads[7]};
    v.dims = {x.dims[0], x.dims[1], x.dims[2] + pads[2] + pads[6], x.dims[3] + pads[3] + pads[7]};
    values_[out()] = v;
  }

  void pooling(bool max) {
    only_one_output();
    const value& x = spatial(0);
    // The zeros of a Pad take part in the maximum and would win over negative values, while max
    // pooling's own padding never does, so the one cannot stand for the other.
    if (max && x.padded) not_native("max-pools a Pad's zeros; engine native pools the input alone");
    const shape kernel = window_attr("kernel_shape", 0), stride = window_attr("strides", 1);
    if (window_attr("dilations", 1) != shape{1, 1}) not_native("its dilations are not 1; engine native pools dense windows");
    if (attr_text("auto_pad", "NOTSET") != "NOTSET" && attr_text("auto_pad", "NOTSET") != "VALID")
      not_native("its auto_pad is SAME; engine native takes explicit pads");
    const auto own = window_pads(x.dims, kernel, stride, {1, 1});
    const bool ceil = attr_int("ceil_mode", 0) != 0, include_pad = attr_int("count_include_pad", 0) != 0;
    // ONNX's windows over the input padded by the Pad before it (`x.pad`) and by its own pads.
    shape o = {x.dims[0], x.dims[1], 0, 0};
    std::array<std::int64_t, 2> begin{}, in{};
    for (int a = 0; a < 2; ++a) {
      const std::int64_t span = x.dims[2 + a] + own[a] + own[2 + a] - kernel[a];
      // The windows are counted over x.dims, which already includes an earlier Pad, so only this
      // node's own pads are added.
      o[2 + a] = (ceil ? ceil_div(span, stride[a]) : span / stride[a]) + 1;
      begin[a] = x.pad[a] + own[a];
      in[a] = x.blob_dims[2 + a];
      if (begin[a] >= kernel[a]) not_native(fmt::format("its pads reach a whole window; engine native pads less than the kernel"));
    }
    // Caffe's pooling with the same windows: its pad is the padding before the input, its rounding
    // whichever gives as many windows.
    std::optional<bool> caffe_ceil;
    // `!caffe_ceil` asks whether the optional is still empty, not whether it holds false, so the
    // first rounding that fits both axes is kept and rounding up is preferred when both fit.
    for (bool c : {true, false})
      if (!caffe_ceil && caffe::caffe_pool_axis(in[0], kernel[0], stride[0], begin[0], c).out == o[2] &&
          caffe::caffe_pool_axis(in[1], kernel[1], stride[1], begin[1], c).out == o[3])
        caffe_ceil = c;
    if (!caffe_ceil) not_native(fmt::format("its pads {} give windows that Caffe's pooling does not", fmt::join(own, ", ")));
    // Points to the name the layer will give its output; it moves on to the Mul's output if that
    // node is absorbed.
    const std::string* result = &out();
    if (!max) {
      // The divisor: ONNX's (over the Pad's zeros, and over its own pads when counted), with the
      // factor of a Mul by a constant after it (our converter's correction), must be Caffe's.
      int mul_index = -1;
      // Taken only when the Mul is the sole reader, since absorbing it means that the uncorrected
      // average no longer exists as a blob.
      const onnx::NodeProto* mul = sole_reader(out(), "Mul", &mul_index);
      std::vector<float> factor;
      shape factor_dims;
      if (mul && mul->input_size() == 2) {
        const int side = mul->input(0) == out() ? 1 : 0;
        if (const auto* t = constant_of(mul->input(side))) {
          factor_dims = dims_of(*t);
          factor = at(*mul, [&] { return floats(side); });
        }
      }
      // Checks the divisors alone, window by window. Padding adds zeros to a window's sum, so ONNX
      // and Caffe have the same sum and the averages agree when onnx_cells / f equals caffe_cells,
      // here to one part in 10,000.
      const auto divisor_fits = [&](bool with_factor) {
        shape fd = with_factor ? factor_dims : shape{};
        if (fd.size() > 4) return false;
        // Lines the factor's shape up with N, C, H, W from the right, as broadcasting does.
        fd.insert(fd.begin(), 4 - fd.size(), 1);
        for (int a = 0; a < 4; ++a)
          if (fd[a] != 1 && fd[a] != o[a]) return false;
        for (std::int64_t c = 0; c < o[1]; ++c)
          for (std::int64_t oh = 0; oh < o[2]; ++oh)
            for (std::int64_t ow = 0; ow < o[3]; ++ow) {
              std::int64_t onnx_cells = 1, caffe_cells = 1;
              const std::int64_t pos[2] = {oh, ow};
              for (int a = 0; a < 2; ++a) {
                const std::int64_t padded = x.dims[2 + a];  // after the Pad
                // Input 4 wide, kernel 3, stride 1, own pads 1: window 0 runs from -1 to 2. ONNX
                // counts 2 cells, or 3 with count_include_pad, and Caffe counts 3. So without that
                // flag it fits only with a factor of 2/3 for this window.
                const std::int64_t start = pos[a] * stride[a] - own[a];
                const std::int64_t end = std::min(start + kernel[a], padded + own[2 + a]);
                onnx_cells *= include_pad ? end - start : std::min(end, padded) - std::max<std::int64_t>(start, 0);
                const std::int64_t cstart = pos[a] * stride[a] - begin[a];
                caffe_cells *= std::min(cstart + kernel[a], in[a] + begin[a]) - cstart;
              }
              double f = 1;
              if (with_factor) {
                // The factor's axes of size 1 always read position 0, so one value, one per
                // channel or one per window all work.
                const std::int64_t idx = ((fd[1] == 1 ? 0 : c) * fd[2] + (fd[2] == 1 ? 0 : oh)) * fd[3] + (fd[3] == 1 ? 0 : ow);
                f = factor[static_cast<std::size_t>(idx)];
              }
              if (f <= 0 || std::abs(onnx_cells / f - caffe_cells) > 1e-4 * caffe_cells) return false;
            }
        return true;
      };
      // Tried with the factor first. If that does not fit, the pooling has to fit by itself, and
      // the Mul is left to be translated as a node of its own.
      if (mul && !factor.empty() && divisor_fits(true)) {
        absorbed_.insert(mul_index);
        result = &mul->output(0);
      } else if (!divisor_fits(false)) {
        not_native("divides its windows otherwise than Caffe's average pooling, which engine native runs (by the cells "
                   "inside the input and its padding before and after)");
      }
    }
    auto* l = layer("Pooling", {x.blob}, o, *result);
    auto* p = l->mutable_pooling_param();
    p->set_pool(max ? PoolingParameter::MAX : PoolingParameter::AVE);
    p->set_kernel_h(static_cast<std::uint32_t>(kernel[0])), p->set_kernel_w(static_cast<std::uint32_t>(kernel[1]));
    p->set_stride_h(static_cast<std::uint32_t>(stride[0])), p->set_stride_w(static_cast<std::uint32_t>(stride[1]));
    p->set_pad_h(static_cast<std::uint32_t>(begin[0])), p->set_pad_w(static_cast<std::uint32_t>(begin[1]));
    p->set_round_mode(*caffe_ceil ? PoolingParameter::CEIL : PoolingParameter::FLOOR);
  }

  void global_pooling(bool max) {
    const value& x = spatial(0);
    // Called for its error alone: the pooling reads the blob, which lacks the Pad's zeros.
    if (x.padded) plain(0);
    auto* l = layer("Pooling", {x.blob}, {x.dims[0], x.dims[1], 1, 1}, out());
    l->mutable_pooling_param()->set_pool(max ? PoolingParameter::MAX : PoolingParameter::AVE);
    l->mutable_pooling_param()->set_global_pooling(true);
  }

  void relu(float slope) {
    const value& x = plain(0);
    layer("ReLU", {x.blob}, x.dims, out())->mutable_relu_param()->set_negative_slope(slope);
  }

  /// Rows of k values: a 2-axis input, or a view that flattens a blob from axis 1.
  const value& rows(int i, std::int64_t k) {
    // Caffe's InnerProduct takes the blob's axis 0 as the rows and flattens the rest. A 1 x 512 x
    // 7 x 7 blob viewed as 1 x 25088 can be read directly. A 1 x 49 x 768 blob viewed as 49 x 768
    // cannot, as the blob has 1 row and not 49, so it gets a Reshape.
    if (input(i).dims.size() == 2 && input(i).dims[1] == k && input(i).view() &&
        (input(i).blob_dims.empty() || input(i).blob_dims[0] != input(i).dims[0]))
      return plain(i);
    const value& x = input(i);
    if (x.padded) plain(i);
    if (x.dims.size() != 2 || x.dims[1] != k || x.blob_dims.empty() || x.blob_dims[0] != x.dims[0])
      fail(fmt::format("multiplies an input of shape {} by weights of {} rows", fmt::join(x.dims, " x "), k));
    return x;
  }

  // `weights` must hold one row of k values per output, m x k, which is Caffe's order; callers
  // transpose when ONNX has it the other way round.
  void inner_product(const value& x, std::int64_t m, std::int64_t k, const std::vector<float>& weights,
                     const std::vector<float>* bias, const std::string& top) {
    shape o = {x.dims[0], m};
    // An input with more axes keeps them all but the last: 1 x 197 x 768 with m = 3072 gives 1 x
    // 197 x 3072 and axis 2. Views and 2-axis inputs give N x m on the default axis 1.
    if (!x.view() && x.dims.size() > 2) o = x.dims, o.back() = m;
    auto* l = layer("InnerProduct", {x.blob}, o, top);
    if (o.size() > 2) l->mutable_inner_product_param()->set_axis(static_cast<int>(o.size()) - 1);
    l->mutable_inner_product_param()->set_num_output(static_cast<std::uint32_t>(m));
    l->mutable_inner_product_param()->set_bias_term(bias != nullptr);
    add_blob(l, {m, k}, weights);
    if (bias) add_blob(l, {m}, *bias);
  }

  // From r x c to c x r, both row-major: {1, 2, 3, 4, 5, 6} as 2 x 3 becomes {1, 4, 2, 5, 3, 6}.
  static std::vector<float> transposed(const std::vector<float>& v, std::int64_t r, std::int64_t c) {
    std::vector<float> t(v.size());
    for (std::int64_t i = 0; i < r; ++i)
      for (std::int64_t j = 0; j < c; ++j) t[static_cast<std::size_t>(j * r + i)] = v[static_cast<std::size_t>(i * c + j)];
    return t;
  }

  void gemm() {
    if (attr_int("transA", 0)) not_native("transposes its input (transA); engine native multiplies rows");
    const shape b = dims_of(tensor(1));
    if (b.size() != 2) fail("its weights are not a matrix");
    const bool trans = attr_int("transB", 0) != 0;
    // With transB the matrix is already outputs x inputs, as Caffe wants it; without it the matrix
    // is inputs x outputs and is transposed below.
    const std::int64_t m = trans ? b[0] : b[1], k = trans ? b[1] : b[0];
    const value& x = rows(0, k);
    std::vector<float> w = floats(1);
    if (!trans) w = transposed(w, k, m);
    const float alpha = attr_float("alpha", 1.0f), beta = attr_float("beta", 1.0f);
    // alpha goes into the weights and beta into the bias, so the layer needs neither.
    if (alpha != 1.0f)
      for (auto& v : w) v *= alpha;
    std::vector<float> bias;
    if (has_input(2)) {
      bias = floats(2);
      if (bias.size() == 1) bias.assign(static_cast<std::size_t>(m), bias[0]);
      // C has to give one value per output. One of shape m x 1 has the right count but would add
      // one value per row, so it is refused by its first axis.
      if (static_cast<std::int64_t>(bias.size()) != m || count(dims_of(tensor(2))) > m ||
          (dims_of(tensor(2)).size() == 2 && dims_of(tensor(2))[0] != 1))
        not_native(fmt::format("adds a C of shape {}; engine native adds one value per output", fmt::join(tensor(2).dims(), " x ")));
      for (auto& v : bias) v *= beta;
    }
    inner_product(x, m, k, w, has_input(2) ? &bias : nullptr, out());
  }

  void matmul() {
    // When the second factor is computed, as in attention, there are no weights to store.
    if (!is_constant(1)) return matmul_values();
    const shape b = dims_of(tensor(1));
    if (b.size() != 2) not_native("multiplies by a constant of other than 2 axes");
    const std::int64_t k = b[0], m = b[1];
    // Rows of k values along the last axis of a tensor of more axes: Caffe's InnerProduct on that axis.
    const bool last_axis = input(0).dims.size() > 2;
    // With more than two axes the layer's axis refers to the blob, so the blob needs the value's
    // real shape. With two, rows() can often read a flattened blob as it is.
    const value& x = last_axis ? plain(0) : rows(0, k);
    if (last_axis && x.dims.back() != k)
      fail(fmt::format("multiplies an input of shape {} by weights of {} rows", fmt::join(x.dims, " x "), k));
    const std::vector<float> w = transposed(floats(1), k, m);
    // A bias added after it, as exporters write a fully connected layer.
    int add_index = -1;
    // Absorbing the Add makes it the layer's bias, and the layer then takes the Add's output name,
    // since the MatMul's own output is no longer made.
    const onnx::NodeProto* add = sole_reader(out(), "Add", &add_index);
    if (add && add->input_size() == 2) {
      const int side = add->input(0) == out() ? 1 : 0;
      const auto* t = constant_of(add->input(side));
      // Both tests are needed: a constant of shape {m, 1} also has m values but adds one per row,
      // not one per output.
      if (t && count(dims_of(*t)) == m && dims_of(*t).back() == m) {
        const std::vector<float> bias = at(*add, [&] { return floats(side); });
        absorbed_.insert(add_index);
        return inner_product(x, m, k, w, &bias, add->output(0));
      }
    }
    inner_product(x, m, k, w, nullptr, out());
  }

  // Row-major order does not depend on the shape, so the same blob serves with new dims and no
  // layer is added. blob_dims stays that of the real blob, even for a view of a view.
  void view_as(const value& x, shape dims) {
    if (x.padded) plain(0);
    if (count(dims) != count(x.dims)) fail(fmt::format("reshapes {} values to {}", count(x.dims), fmt::join(dims, " x ")));
    value v = x;
    v.dims = std::move(dims);
    values_[out()] = v;
  }

  void flatten() {
    const value& x = input(0);
    const auto r = static_cast<std::int64_t>(x.dims.size());
    std::int64_t axis = attr_int("axis", 1);
    if (axis < 0) axis += r;
    // The axis may equal the rank, which puts all the values in the first axis and 1 in the
    // second.
    if (axis < 0 || axis > r) fail(fmt::format("axis {} outside {} axes", attr_int("axis", 1), r));
    view_as(x, {count(shape(x.dims.begin(), x.dims.begin() + axis)), count(x.dims, static_cast<std::size_t>(axis))});
  }

  void reshape() {
    const value& x = input(0);
    // A target made by Shape, Gather, Concat and so on has been folded to a constant by now; what
    // is left really depends on the data.
    if (opset_ >= 5 && has_input(1) && !is_constant(1))
      fail(fmt::format("takes its shape from '{}', a value computed at run time: engine native runs models of constant "
                       "shapes only (engine onnx runs it)",
                       node_->input(1)));
    shape target = opset_ >= 5 ? ints(1) : attr_ints("shape", {});
    const bool allow_zero = attr_int("allowzero", 0) != 0;
    std::int64_t known = 1;
    int open = -1;
    for (std::size_t i = 0; i < target.size(); ++i) {
      if (target[i] == 0 && !allow_zero) {
        if (i >= x.dims.size()) fail("copies an axis its input lacks");
        target[i] = x.dims[i];
      }
      if (target[i] == -1) {
        if (open >= 0) fail("has two open (-1) axes");
        open = static_cast<int>(i);
      } else {
        known *= target[i];
      }
    }
    if (open >= 0) {
      if (known <= 0 || count(x.dims) % known) fail(fmt::format("cannot reshape {} to {}", fmt::join(x.dims, " x "), fmt::join(target, " x ")));
      // For 1 x 768 x 14 x 14 and target {0, 768, -1} the 0 becomes 1, known is 768, and the open
      // axis is 150528 / 768 = 196.
      target[static_cast<std::size_t>(open)] = count(x.dims) / known;
    }
    view_as(x, target);
  }

  void concat() {
    std::vector<std::string> bottoms;
    shape o;
    std::int64_t axis = attr_int("axis", 1);
    for (int i = 0; i < node_->input_size(); ++i) {
      // Called for its effect: a constant input gets a blob and an entry in values_, which plain()
      // then finds.
      input_or_constant(i);
      const value& x = plain(i);
      if (o.empty()) {
        o = x.dims;
        // Resolved once, against the first input, before it is used to add up the sizes.
        if (axis < 0) axis += static_cast<std::int64_t>(o.size());
        if (axis < 0 || axis >= static_cast<std::int64_t>(o.size()))
          fail(fmt::format("axis {} outside {} axes", attr_int("axis", 1), o.size()));
      } else {
        if (x.dims.size() != o.size()) fail("joins inputs of different ranks");
        o[static_cast<std::size_t>(axis)] += x.dims[static_cast<std::size_t>(axis)];
      }
      bottoms.push_back(x.blob);
    }
    layer("Concat", bottoms, o, out())->mutable_concat_param()->set_axis(static_cast<int>(axis));
  }

  void softmax() {
    const value& x = input(0);
    if (x.padded) plain(0);
    const auto r = static_cast<std::int64_t>(x.dims.size());
    // Opset 13 changed the default from 1 to the last axis.
    std::int64_t axis = attr_int("axis", opset_ >= 13 ? -1 : 1);
    if (axis < 0) axis += r;
    if (axis < 0 || axis >= r) fail(fmt::format("axis {} outside {} axes", attr_int("axis", 1), r));
    // Before opset 13 the axes from `axis` on are one: Caffe's softmax of that axis only where
    // nothing follows it.
    if (opset_ < 13 && count(x.dims, static_cast<std::size_t>(axis + 1)) != 1)
      not_native(fmt::format("normalises over the axes from {} of {} together (opset {}); engine native normalises one "
                             "axis", axis, fmt::join(x.dims, " x "), opset_));
    // Over the channels of a view that only flattens them (N x C x 1 x 1 as N x C): the blob's axis 1.
    const bool channels = x.view() && axis == 1 && r == 2 && x.blob_dims.size() >= 2 && x.blob_dims[0] == x.dims[0] &&
                          x.blob_dims[1] == x.dims[1];
    // Reading the blob directly saves a Reshape between the pooling and the softmax. In the other
    // case plain(0) has made the blob's shape equal to x.dims, so blob_dims is the right shape for
    // the layer either way.
    const value& v = channels ? x : plain(0);
    auto* l = layer("Softmax", {v.blob}, v.blob_dims, out());
    l->mutable_softmax_param()->set_axis(static_cast<int>(axis));
    // layer() recorded the blob's shape. Putting the ONNX shape back turns an N x C x 1 x 1 result
    // into the N x C view that later nodes expect.
    values_[out()].dims = x.dims;
  }

  void lrn() {
    const value& x = plain(0);
    const std::int64_t size = attr_int("size", 0);
    if (size <= 0 || size % 2 == 0) not_native(fmt::format("its size {} is even; engine native runs odd sizes", size));
    auto* p = layer("LRN", {x.blob}, x.dims, out())->mutable_lrn_param();
    p->set_local_size(static_cast<std::uint32_t>(size));
    // Both definitions divide alpha by the window size, so it passes unchanged; ONNX's bias is
    // Caffe's k.
    p->set_alpha(attr_float("alpha", 1e-4f));
    p->set_beta(attr_float("beta", 0.75f));
    p->set_k(attr_float("bias", 1.0f));
  }

  std::vector<float> per_channel(int i, std::int64_t channels) const {
    const shape d = dims_of(tensor(i));
    std::vector<float> v = floats(i);
    // A single value is repeated for each channel; any other count but `channels` is refused.
    if (v.size() == 1) v.assign(static_cast<std::size_t>(channels), v[0]);
    if (static_cast<std::int64_t>(v.size()) != channels)
      not_native(fmt::format("its constant of shape {} is not one value per channel", fmt::join(d, " x ")));
    return v;
  }

  void batch_norm() {
    only_one_output();
    if (attr_int("training_mode", 0)) fail("is in training mode");
    const value& x = plain(0);
    const std::int64_t c = x.dims.at(1);
    const auto gamma = per_channel(1, c), beta = per_channel(2, c), mean = per_channel(3, c), var = per_channel(4, c);
    const float eps = attr_float("epsilon", 1e-5f);
    std::vector<float> scale(gamma.size()), shift(gamma.size());
    for (std::size_t i = 0; i < gamma.size(); ++i) {
      // gamma * (x - mean) / sqrt(var + eps) + beta is rewritten as scale * x + shift, so no
      // statistics are needed at run time. With gamma 2, var 4, mean 3, beta 1 and eps left aside,
      // scale is 1 and shift -2: x = 5 gives 3 both ways.
      scale[i] = static_cast<float>(gamma[i] / std::sqrt(static_cast<double>(var[i]) + eps));
      shift[i] = beta[i] - scale[i] * mean[i];
    }
    channel_affine(x, &scale, &shift);
  }

  void channel_affine(const value& x, const std::vector<float>* scale, const std::vector<float>* shift) {
    const std::int64_t c = x.dims.at(1);
    auto* l = layer("Scale", {x.blob}, x.dims, out());
    l->mutable_scale_param()->set_axis(1);
    l->mutable_scale_param()->set_bias_term(shift != nullptr);
    // The layer's first blob is always the factor, so an addition alone brings a factor of 1 for
    // each channel.
    add_blob(l, {c}, scale ? *scale : std::vector<float>(static_cast<std::size_t>(c), 1.0f));
    if (shift) add_blob(l, {c}, *shift);
  }

  void prelu() {
    const value& x = plain(0);
    const auto slope = floats(1);
    auto* l = layer("PReLU", {x.blob}, x.dims, out());
    l->mutable_prelu_param()->set_channel_shared(slope.size() == 1);
    // The blob has one axis whatever the ONNX shape was, such as C x 1 x 1; several slopes must be
    // one per channel.
    add_blob(l, {static_cast<std::int64_t>(slope.size())}, slope.size() == 1 ? slope : per_channel(1, x.dims.at(1)));
  }

  /// Caffe's within-channel LRN as our converter writes it, from the Mul(x, x) that starts it:
  /// [Pad] AveragePool (size x size, stride 1), [Mul alpha], Add 1, Pow -beta, Mul by x.
  bool within_channel_lrn(const value& x) {
    // Nothing is added or absorbed until the whole chain has matched, so any early return leaves
    // the graph as it was and the Mul becomes an ordinary square. `v` is the value reached so far.
    std::vector<int> chain;
    int i = -1;
    std::string v = out();
    const onnx::NodeProto* n = sole_reader(v, "Pad", &i);
    std::array<std::int64_t, 2> half{};
    if (n) {
      const auto pads = at(*n, [&] { return is_constant(1) && !has_input(2) ? ints(1) : std::vector<std::int64_t>{}; });
      // The padding must be the same on all four sides, or the window would not be centred on its
      // pixel. A Pad that gives a fill value leaves `pads` empty and fails here as well.
      if (pads.size() != 8 || pads[2] != pads[6] || pads[3] != pads[7] || pads[2] != pads[3]) return false;
      half = {pads[2], pads[3]};
      chain.push_back(i), v = n->output(0);
    }
    n = sole_reader(v, "AveragePool", &i);
    if (!n) return false;
    std::vector<std::int64_t> kernel, strides = {1, 1}, pads = {0, 0, 0, 0};
    for (const auto& a : n->attribute()) {
      if (a.name() == "kernel_shape") kernel.assign(a.ints().begin(), a.ints().end());
      else if (a.name() == "strides") strides.assign(a.ints().begin(), a.ints().end());
      else if (a.name() == "pads") pads.assign(a.ints().begin(), a.ints().end());
      else if (a.name() != "count_include_pad" && a.name() != "ceil_mode") return false;
    }
    // A pad of 2 goes with a 5 x 5 window. With no Pad in front, half is 0 and only a 1 x 1 window
    // fits.
    const std::int64_t size = 2 * half[0] + 1;
    if (kernel != std::vector<std::int64_t>{size, size} || strides != std::vector<std::int64_t>{1, 1} ||
        pads != std::vector<std::int64_t>{0, 0, 0, 0})
      return false;
    chain.push_back(i), v = n->output(0);
    float alpha = 1.0f;
    // The Mul is optional; without it alpha stays 1.
    if ((n = sole_reader(v, "Mul", &i))) {
      const auto a = scalar_operand(*n, v, true);
      if (!a) return false;
      alpha = *a;
      chain.push_back(i), v = n->output(0);
    }
    n = sole_reader(v, "Add", &i);
    if (!n || scalar_operand(*n, v, true) != 1.0f) return false;
    chain.push_back(i), v = n->output(0);
    n = sole_reader(v, "Pow", &i);
    const auto power = n ? scalar_operand(*n, v, false) : std::nullopt;
    if (!power) return false;
    chain.push_back(i), v = n->output(0);
    n = sole_reader(v, "Mul", &i);
    // The last Mul must bring back the very value that was squared at the start, on either side.
    if (!n || n->input_size() != 2 || !(n->input(0) == v ? n->input(1) == node_->input(0) : n->input(0) == node_->input(0)))
      return false;
    chain.push_back(i);
    // The layer takes the last Mul's output name, so the nodes after the chain find it without
    // knowing of the pattern.
    auto* p = layer("LRN", {x.blob}, x.dims, n->output(0))->mutable_lrn_param();
    p->set_norm_region(caffe_pb::LRNParameter::WITHIN_CHANNEL);
    p->set_local_size(static_cast<std::uint32_t>(size));
    p->set_alpha(alpha);
    // The graph multiplies by a power of -beta where Caffe divides by a power of beta, hence the
    // sign.
    p->set_beta(-*power);
    absorbed_.insert(chain.begin(), chain.end());
    return true;
  }

  // --- constants computed at load
  const_tensor read_constant(const onnx::TensorProto& t) const {
    const_tensor c;
    c.dims = dims_of(t);
    switch (t.data_type()) {
      case onnx::TensorProto::FLOAT:
      case onnx::TensorProto::DOUBLE: {
        for (float v : t.data_type() == onnx::TensorProto::FLOAT ? (t.has_raw_data() ? raw<float>(t)
                                                                   : std::vector<float>(t.float_data().begin(), t.float_data().end()))
                                                                : std::vector<float>{})
          c.v.push_back(v);
        if (t.data_type() == onnx::TensorProto::DOUBLE)
          for (double v : t.has_raw_data() ? raw<double>(t) : std::vector<double>(t.double_data().begin(), t.double_data().end()))
            c.v.push_back(v);
        break;
      }
      case onnx::TensorProto::INT64:
        c.integer = true;
        for (auto v : t.has_raw_data() ? raw<std::int64_t>(t) : std::vector<std::int64_t>(t.int64_data().begin(), t.int64_data().end()))
          c.v.push_back(static_cast<double>(v));
        break;
      case onnx::TensorProto::INT32:
        c.integer = true;
        for (auto v : t.has_raw_data() ? raw<std::int32_t>(t) : std::vector<std::int32_t>(t.int32_data().begin(), t.int32_data().end()))
          c.v.push_back(v);
        break;
      case onnx::TensorProto::BOOL:
      case onnx::TensorProto::UINT8:
      case onnx::TensorProto::INT8:
        c.integer = true;
        if (t.has_raw_data())
          for (unsigned char v : t.raw_data()) c.v.push_back(t.data_type() == onnx::TensorProto::INT8 ? static_cast<signed char>(v) : v);
        else
          for (auto v : t.int32_data()) c.v.push_back(v);
        break;
      default:
        fail(fmt::format("its tensor '{}' is of ONNX data type {}, which engine native does not read", t.name(), t.data_type()));
    }
    if (static_cast<std::int64_t>(c.v.size()) != count(c.dims))
      fail(fmt::format("its tensor '{}' holds {} values for the shape {}", t.name(), c.v.size(), fmt::join(t.dims(), " x ")));
    return c;
  }

  /// The node computed now when its inputs are constants (a Shape's, a value of known shape):
  /// its output becomes a constant.
  bool fold() {
    // A deque, as `in` holds pointers to its elements while more are added.
    std::deque<const_tensor> held;
    std::vector<const const_tensor*> in;
    const bool shape_only = node_->op_type() == "Shape" || node_->op_type() == "Size";
    for (int i = 0; i < node_->input_size(); ++i) {
      if (node_->input(i).empty()) {
        in.push_back(nullptr);
      } else if (const auto* t = constant_of(node_->input(i))) {
        // Not an error yet: the node goes on to its handler, which reports the external data if it
        // needs the values.
        if (t->data_location() == onnx::TensorProto::EXTERNAL) return false;
        in.push_back(&held.emplace_back(read_constant(*t)));
      } else if (shape_only && i == 0 && values_.count(node_->input(0))) {
        // The input size is fixed, so the shape of a computed value is known although its values
        // are not. Only the shape is passed, and that is all Shape and Size read.
        in.push_back(&held.emplace_back(const_tensor{values_.at(node_->input(0)).dims, {}, true}));
      } else {
        return false;
      }
    }
    if (in.empty()) return false;
    only_one_output();
    const_tensor result;
    try {
      result = fold_constant(*node_, in, opset_);
    } catch (const std::invalid_argument& e) {
      // fold_constant knows nothing of node names; fail() adds them.
      fail(e.what());
    }
    onnx::TensorProto& t = owned_.emplace_back();
    t.set_name(out());
    to_proto(result, t);
    // The result goes into consts_ and not values_, so later nodes read it as a constant and can
    // be folded in turn.
    consts_[out()] = &t;
    return true;
  }

  // --- activations written as Caffe's layers
  void clip() {
    const value& x = plain(0);
    // A bound left out becomes the largest finite float on that side, so it limits nothing finite.
    float low = -std::numeric_limits<float>::max(), high = std::numeric_limits<float>::max();
    if (opset_ >= 11) {
      if (has_input(1)) low = floats(1).at(0);
      if (has_input(2)) high = floats(2).at(0);
    } else {
      low = attr_float("min", low), high = attr_float("max", high);
    }
    clip_layer(x, low, high, out());
  }
  void clip_layer(const value& x, float low, float high, const std::string& top) {
    auto* p = layer("Clip", {x.blob}, x.dims, top)->mutable_clip_param();
    p->set_min(low);
    p->set_max(high);
  }
  /// max(0, min(1, alpha x + beta)): a Power, then a Clip.
  void hard_sigmoid(const value& x, float alpha, float beta, const std::string& top) {
    // The result in between needs a blob name of its own, made from the output's. Power computes
    // (shift + scale x)^1 here, as its exponent is left at the default.
    auto* p = layer("Power", {x.blob}, x.dims, top + "/linear")->mutable_power_param();
    p->set_scale(alpha);
    p->set_shift(beta);
    clip_layer(values_[top + "/linear"], 0.0f, 1.0f, top);
  }
  /// x * HardSigmoid(x) with alpha 1/6 and beta 1/2.
  void hard_swish(const value& x, const std::string& top) {
    // A copy, so that the blob's name and shape stay at hand while entries are added to values_.
    const value input = x;
    hard_sigmoid(input, 1.0f / 6.0f, 0.5f, top + "/gate");
    // Multiplies the input by the gate: x = 1 has gate 1/6 + 1/2 = 2/3 and gives 2/3; from x = 3
    // up the gate is 1, and from -3 down it is 0.
    auto* e = layer("Eltwise", {input.blob, top + "/gate"}, input.dims, top)->mutable_eltwise_param();
    e->set_operation(caffe_pb::EltwiseParameter::PROD);
  }

  std::vector<std::int64_t> axes_of(std::size_t rank, int input_index) const {
    std::vector<std::int64_t> axes = opset_ >= 13 && input_index >= 0 && has_input(input_index) ? ints(input_index)
                                                                                                   : attr_ints("axes", {});
    // No axes means all of them, ONNX's default for a reduction.
    if (axes.empty())
      for (std::size_t a = 0; a < rank; ++a) axes.push_back(static_cast<std::int64_t>(a));
    for (auto& a : axes) {
      const std::int64_t r = static_cast<std::int64_t>(rank), given = a;
      if (a < 0) a += r;
      if (a < 0 || a >= r) fail(fmt::format("axis {} outside {} axes", given, r));
    }
    // Sorted so that callers can compare with a fixed list: {-1, -2} of 4 axes becomes {2, 3}.
    std::sort(axes.begin(), axes.end());
    return axes;
  }

  /// The mean over the height and width of an image: Caffe's global average pooling.
  void reduce_mean() {
    const value& x = input(0);
    const auto axes = axes_of(x.dims.size(), -1);
    // A mean over the last axis that keeps it may be the start of a layer normalisation, so that
    // is tried before the test for an image. A chain that does not match falls through to the
    // refusal below.
    if (axes == std::vector<std::int64_t>{static_cast<std::int64_t>(x.dims.size()) - 1} && attr_int("keepdims", 1) &&
        layer_norm_chain())
      return;
    if (x.dims.size() != 4 || axes != std::vector<std::int64_t>{2, 3})
      not_native(fmt::format("averages over the axes {} of {}; engine native averages over the height and width of "
                             "an image", fmt::join(axes, ", "), fmt::join(x.dims, " x ")));
    const bool keep = attr_int("keepdims", 1) != 0;
    const value& v = spatial(0);
    // The pooling gives N x C x 1 x 1. With keepdims 0 that blob gets a name of its own and the
    // output is the N x C view of it.
    const std::string top = keep ? out() : out() + "/pooled";
    auto* l = layer("Pooling", {v.blob}, {v.dims[0], v.dims[1], 1, 1}, top);
    l->mutable_pooling_param()->set_pool(PoolingParameter::AVE);
    l->mutable_pooling_param()->set_global_pooling(true);
    if (!keep) view_as(values_[top], {v.dims[0], v.dims[1]});
  }

  /// The normalisation over the last axis as exporters write it before LayerNormalization:
  /// from this ReduceMean, d = Sub(x, mean), Div(d, Sqrt(Add(ReduceMean(Pow(d, 2)), eps))), then
  /// a Mul by one factor and an Add of one term per position on that axis.
  bool layer_norm_chain() {
    // Like the other chains it changes nothing until all the nodes have matched. It starts at the
    // first ReduceMean, so out() is the mean and input(0) the value being normalised.
    const std::string x_name = node_->input(0);
    const std::int64_t axis = static_cast<std::int64_t>(input(0).dims.size()) - 1;
    std::vector<int> chain;
    int i = -1;
    const onnx::NodeProto* sub = sole_reader(out(), "Sub", &i);
    // The order counts: mean - x would turn the sign of the result.
    if (!sub || sub->input(0) != x_name || sub->input(1) != out()) return false;
    chain.push_back(i);
    const std::string d = sub->output(0);
    const auto readers = readers_.find(d);
    // The difference feeds exactly two nodes, the square and the division. A third reader would
    // need a blob that the LayerNorm layer does not give.
    if (readers == readers_.end() || readers->second.size() != 2) return false;
    const onnx::NodeProto *pow = nullptr, *div = nullptr;
    for (int r : readers->second) {
      const auto& n = g_.node(r);
      if (n.op_type() == "Pow" && n.input(0) == d) pow = &n;
      else if (n.op_type() == "Div" && n.input(0) == d) div = &n;
      chain.push_back(r);
    }
    if (!pow || !div || scalar_operand(*pow, d, false) != 2.0f) return false;
    const onnx::NodeProto* mean = sole_reader(pow->output(0), "ReduceMean", &i);
    const std::size_t rank = input(0).dims.size();
    // Read through at() so that the axes and keepdims are those of the second ReduceMean and not
    // of the node being translated. keepdims must be on for the variance to line up with x again.
    if (!mean || at(*mean, [&] { return axes_of(rank, -1); }) != std::vector<std::int64_t>{axis} ||
        at(*mean, [&] { return attr_int("keepdims", 1); }) == 0)
      return false;
    chain.push_back(i);
    const onnx::NodeProto* add = sole_reader(mean->output(0), "Add", &i);
    const auto eps = add ? scalar_operand(*add, mean->output(0), true) : std::nullopt;
    if (!eps) return false;
    chain.push_back(i);
    const onnx::NodeProto* sqrt = sole_reader(add->output(0), "Sqrt", &i);
    // Ties the two branches together: the Div must divide by this very root.
    if (!sqrt || div->input(1) != sqrt->output(0)) return false;
    chain.push_back(i);
    std::string top = div->output(0);
    const std::int64_t c = input(0).dims.back();
    // A factor of 1 and a term of 0 leave the result as it is, so the layer gets both blobs even
    // when the graph has no Mul or Add.
    std::vector<float> scale(static_cast<std::size_t>(c), 1.0f), shift(static_cast<std::size_t>(c), 0.0f);
    // The factor and the term, when each is one value per position on the axis.
    auto per_position = [&](const onnx::NodeProto& n, const std::string& v, std::vector<float>& into) {
      if (n.input_size() != 2) return false;
      const int side = n.input(0) == v ? 1 : 0;
      const auto* t = constant_of(n.input(side));
      // Accepts {c} and {1, 1, c}, but not {c, 1}, whose values would run along another axis.
      if (!t || count(dims_of(*t)) != c || dims_of(*t).back() != c) return false;
      into = at(n, [&] { return floats(side); });
      return true;
    };
    if (const auto* mul = sole_reader(top, "Mul", &i); mul && per_position(*mul, top, scale)) {
      chain.push_back(i), top = mul->output(0);
      // The Add is looked for only after a Mul that matched. One that does not fit stays out of
      // the chain and is translated on its own, with the shift left at 0.
      if (const auto* plus = sole_reader(top, "Add", &i); plus && per_position(*plus, top, shift))
        chain.push_back(i), top = plus->output(0);
    }
    // node_ is still the first ReduceMean, so plain(0) is the value the whole chain began with.
    layer_norm(plain(0), *eps, scale, shift, top);
    absorbed_.insert(chain.begin(), chain.end());
    return true;
  }

  void layer_norm(const value& x, float eps, const std::vector<float>& scale, const std::vector<float>& shift,
                  const std::string& top) {
    auto* l = layer("LayerNorm", {x.blob}, x.dims, top);
    l->mutable_layer_norm_param()->set_eps(eps);
    add_blob(l, {x.dims.back()}, scale);
    add_blob(l, {x.dims.back()}, shift);
  }

  void layer_normalization() {
    only_one_output();
    const value& x = plain(0);
    const auto r = static_cast<std::int64_t>(x.dims.size());
    const std::int64_t axis = attr_int("axis", -1);
    // The last axis can be written as -1 or as rank - 1; starting earlier would normalise several
    // axes together.
    if (axis != -1 && axis != r - 1)
      not_native(fmt::format("normalises from axis {} of {}; engine native normalises over the last axis", axis, r));
    const std::int64_t c = x.dims.back();
    // The bias is optional in ONNX, but the layer gets two blobs here, so zeros stand in for it.
    std::vector<float> scale = floats(1), shift = has_input(2) ? floats(2) : std::vector<float>(static_cast<std::size_t>(c), 0.0f);
    if (static_cast<std::int64_t>(scale.size()) != c || static_cast<std::int64_t>(shift.size()) != c)
      fail(fmt::format("its scale and bias are not {} values each", c));
    layer_norm(x, attr_float("epsilon", 1e-5f), scale, shift, out());
  }

  /// GELU as exporters write it from this Div by sqrt(2): Erf, Add 1, Mul by the input, Mul by 1/2
  /// (the two Muls in either order).
  bool gelu_chain(const value& x) {
    // Matches x * (1 + erf(x / sqrt(2))) / 2. The caller has checked the divisor, and any mismatch
    // returns false with nothing changed.
    std::vector<int> chain;
    int i = -1;
    const std::string x_name = node_->input(0);
    const onnx::NodeProto* erf = sole_reader(out(), "Erf", &i);
    if (!erf) return false;
    chain.push_back(i);
    const onnx::NodeProto* add = sole_reader(erf->output(0), "Add", &i);
    if (!add || scalar_operand(*add, erf->output(0), true) != 1.0f) return false;
    chain.push_back(i);
    std::string v = add->output(0);
    const onnx::NodeProto* mul = sole_reader(v, "Mul", &i);
    if (!mul || mul->input_size() != 2) return false;
    // `!=` between the two tests means exactly one of the factors is x. That tells which order the
    // Muls come in: x first and 1/2 last, or the reverse.
    bool by_x = (mul->input(0) == x_name) != (mul->input(1) == x_name);
    const auto half = by_x ? std::nullopt : scalar_operand(*mul, v, true);
    if (!by_x && half != 0.5f) return false;
    chain.push_back(i), v = mul->output(0);
    const onnx::NodeProto* last = sole_reader(v, "Mul", &i);
    if (!last || last->input_size() != 2) return false;
    // Whichever factor the first Mul did not bring has to come here.
    if (by_x ? scalar_operand(*last, v, true) != 0.5f : !((last->input(0) == x_name) != (last->input(1) == x_name)))
      return false;
    chain.push_back(i);
    layer("GELU", {x.blob}, x.dims, last->output(0));
    absorbed_.insert(chain.begin(), chain.end());
    return true;
  }

  void transpose() {
    const value& x = plain(0);
    std::vector<std::int64_t> perm = attr_ints("perm", {});
    if (perm.empty())
      for (std::size_t a = x.dims.size(); a-- > 0;) perm.push_back(static_cast<std::int64_t>(a));
    std::vector<std::int64_t> sorted = perm;
    std::sort(sorted.begin(), sorted.end());
    for (std::size_t a = 0; a < sorted.size(); ++a)
      if (sorted[a] != static_cast<std::int64_t>(a) || sorted.size() != x.dims.size())
        fail(fmt::format("perm {} is not an order of its {} axes", fmt::join(perm, ", "), x.dims.size()));
    shape o;
    // Output axis i is the input's axis perm[i]: 1 x 768 x 196 with perm {0, 2, 1} becomes 1 x 196
    // x 768. Permute's order means the same, so perm is passed on as it is.
    for (auto a : perm) o.push_back(x.dims[static_cast<std::size_t>(a)]);
    auto* p = layer("Permute", {x.blob}, o, out())->mutable_permute_param();
    for (auto a : perm) p->add_order(static_cast<std::uint32_t>(a));
  }

  /// Caffe's Slice of `x` along `axis` at `points`, its tops named `tops` (an empty name: a
  /// part nobody reads).
  void slice_layer(const value& x, std::int64_t axis, const std::vector<std::int64_t>& points,
                   const std::vector<std::string>& tops) {
    // At least one name must be given, as the search result is dereferenced straight away. The
    // first one names the layer.
    const std::string named = *std::find_if(tops.begin(), tops.end(), [](const std::string& t) { return !t.empty(); });
    auto* l = layer("Slice", {x.blob}, x.dims, named);
    // layer() added one top with the shape of the whole input. The loop replaces it with one top
    // per part, in order, and writes the right shape for each.
    l->clear_top();
    l->mutable_slice_param()->set_axis(static_cast<int>(axis));
    std::int64_t begin = 0;
    for (std::size_t i = 0; i < tops.size(); ++i) {
      // An axis of 10 with points {3, 7} and only the middle name y gives tops y/part0 of 3, y of
      // 4 and y/part2 of 3. Caffe needs a top for each part, so the unread ones get names too.
      const std::int64_t end = i < points.size() ? points[i] : x.dims[static_cast<std::size_t>(axis)];
      if (i < points.size()) l->mutable_slice_param()->add_slice_point(static_cast<std::uint32_t>(end));
      const std::string top = tops[i].empty() ? fmt::format("{}/part{}", named, i) : tops[i];
      l->add_top(top);
      shape d = x.dims;
      d[static_cast<std::size_t>(axis)] = end - begin;
      values_[top] = {top, d, d};
      begin = end;
    }
  }

  void split() {
    const value& x = plain(0);
    const auto r = static_cast<std::int64_t>(x.dims.size());
    std::int64_t axis = attr_int("axis", 0);
    if (axis < 0) axis += r;
    if (axis < 0 || axis >= r) fail(fmt::format("axis {} outside {} axes", attr_int("axis", 0), r));
    const std::int64_t size = x.dims[static_cast<std::size_t>(axis)];
    std::vector<std::int64_t> parts = opset_ >= 13 ? (has_input(1) ? ints(1) : std::vector<std::int64_t>{})
                                                   : attr_ints("split", {});
    const auto n = static_cast<std::int64_t>(node_->output_size());
    if (parts.empty()) {
      if (size % n) fail(fmt::format("splits an axis of {} into {} equal parts", size, n));
      // With no sizes given, the number of outputs sets the number of equal parts.
      parts.assign(static_cast<std::size_t>(n), size / n);
    }
    if (static_cast<std::int64_t>(parts.size()) != n) fail(fmt::format("gives {} sizes for {} outputs", parts.size(), n));
    std::vector<std::int64_t> points;
    std::int64_t at = 0;
    // Slice points are running sums without the last: parts 2, 3 and 5 give points 2 and 5. The
    // last part is then checked to end exactly at the axis's size.
    for (std::size_t i = 0; i + 1 < parts.size(); ++i) points.push_back(at += parts[i]);
    if (at + parts.back() != size) fail(fmt::format("splits an axis of {} into parts of {}", size, fmt::join(parts, ", ")));
    std::vector<std::string> tops(node_->output().begin(), node_->output().end());
    slice_layer(x, axis, points, tops);
  }

  /// Slices of computed values, axis by axis: a contiguous part is the middle top of Caffe's
  /// Slice; every s-th position (a patch merging's x[..., 0::2, 1::2, :]) is the same over the axis
  /// viewed as (d / s) x s, one position of its second part. Both are read in place by the planner.
  void slice() {
    // A copy, since each axis cut replaces it with the result so far.
    value x = plain(0);
    std::vector<std::int64_t> starts = ints(1), ends = ints(2);
    std::vector<std::int64_t> axes = has_input(3) ? ints(3) : std::vector<std::int64_t>{};
    std::vector<std::int64_t> steps = has_input(4) ? ints(4) : std::vector<std::int64_t>{};
    if (axes.empty())
      for (std::size_t a = 0; a < starts.size(); ++a) axes.push_back(static_cast<std::int64_t>(a));
    if (steps.empty()) steps.assign(starts.size(), 1);
    if (ends.size() != starts.size() || axes.size() != starts.size() || steps.size() != starts.size())
      fail("its starts, ends, axes and steps differ in number");
    const auto r = static_cast<std::int64_t>(x.dims.size());
    std::vector<std::array<std::int64_t, 4>> parts;  // axis, begin, end, step of each axis cut
    for (std::size_t k = 0; k < axes.size(); ++k) {
      const std::int64_t axis = axes[k] < 0 ? axes[k] + r : axes[k];
      if (axis < 0 || axis >= r) fail(fmt::format("axis {} outside {} axes", axes[k], r));
      if (steps[k] <= 0) not_native(fmt::format("slices with a step of {}; engine native takes steps from the front", steps[k]));
      const std::int64_t d = x.dims[static_cast<std::size_t>(axis)];
      // Negative ends count from the back, and the INT64_MAX that exporters write for "to the end"
      // is held at the axis's size.
      auto clamp = [&](std::int64_t v) { return std::clamp<std::int64_t>(v < 0 ? v + d : v, 0, d); };
      const std::int64_t b = clamp(starts[k]), e = clamp(ends[k]);
      if (e <= b) fail("takes nothing");
      // An axis taken whole needs no layer.
      if (b == 0 && e == d && steps[k] == 1) continue;
      parts.push_back({axis, b, e, steps[k]});
    }
    if (parts.empty()) return alias(x);
    for (std::size_t k = 0; k < parts.size(); ++k) {
      const auto [axis, b, e, step] = parts[k];
      // Only the last cut carries the node's output name; the results before it get names of their
      // own.
      const std::string top = k + 1 == parts.size() ? out() : fmt::format("{}/axis{}", out(), axis);
      x = slice_axis(x, axis, b, e, step, top);
    }
  }

  /// Positions b, b + step, ... before e of `axis` of the plain value x, as the value `top` (a
  /// view for a step, plain otherwise).
  value slice_axis(value x, std::int64_t axis, std::int64_t b, std::int64_t e, std::int64_t step, const std::string& top) {
    // An earlier cut with a step leaves a view, and Slice works on the blob's real axes.
    if (x.view()) x = materialized(x, top + "/plain");
    const auto a = static_cast<std::size_t>(axis);
    auto part = [&](const value& v, std::size_t on, std::int64_t from, std::int64_t to, const std::string& name) {
      const std::int64_t d = v.dims[on];
      // Taking everything adds no layer and leaves `name` unused, so callers go on with the value
      // returned and not with the name.
      if (from == 0 && to == d) return v;
      std::vector<std::int64_t> points;
      std::vector<std::string> tops;
      // The empty names stand for the parts before and after the wanted one, which nobody reads.
      if (from > 0) points.push_back(from), tops.emplace_back();
      tops.push_back(name);
      if (to < d) points.push_back(to), tops.emplace_back();
      slice_layer(v, static_cast<std::int64_t>(on), points, tops);
      return values_[name];
    };
    if (step == 1) return part(x, a, b, e, top);
    // Rounded up, so that a last incomplete step still counts: positions 1 to 8 by 2 give (7 + 1)
    // / 2 = 4, namely 1, 3, 5 and 7.
    const std::int64_t n = (e - b + step - 1) / step, d = x.dims[a];
    // The axis cut to a multiple of the step first, where it is not one.
    if (d % step) {
      // An axis of 7 by 2 from 0 to 6 has three positions and is first cut to 0..6, which 2
      // divides. From 0 to 7 it has four, and a whole step after position 6 would end at 8, past
      // the axis, so it is refused.
      if (b + n * step > d)
        not_native(fmt::format("takes positions {} apart from {} on an axis of {}; engine native needs the step to "
                               "divide the axis, or a whole step after the last position", step, b, d));
      x = part(x, a, b, b + n * step, top + "/cut");
      return slice_axis(x, axis, 0, n * step, step, top);
    }
    shape split = x.dims;
    // An axis of 8 with step 2 becomes 4 x 2, where row r and column c hold position 2r + c.
    // Starting at 3 with three positions takes rows 1 to 3 and column 1, which are 3, 5 and 7.
    split[a] = d / step;
    split.insert(split.begin() + axis + 1, step);
    const value grouped = materialized({x.blob, split, x.blob_dims}, top + "/grouped");
    const value rows = part(grouped, a, b / step, b / step + n, top + "/rows");
    const value picked = part(rows, a + 1, b % step, b % step + 1, top + "/picked");
    shape dims = picked.dims;
    dims.erase(dims.begin() + axis + 1);
    // The picked column has size 1, so dropping that axis moves no values: the result is a view
    // over the picked blob.
    return values_[top] = {picked.blob, dims, picked.blob_dims};
  }

  /// A view as a blob of its own shape, named `name`.
  const value& materialized(const value& v, const std::string& name) {
    // Unlike plain(), this leaves the value it starts from as it was and puts the Reshape under a
    // name the caller chooses.
    auto* l = layer("Reshape", {v.blob}, v.dims, name);
    for (auto d : v.dims) l->mutable_reshape_param()->mutable_shape()->add_dim(d);
    return values_[name];
  }

  /// Mul or Add of `x` and a value `y` that broadcasts over it along a run of its axes (a
  /// squeeze-and-excitation's 1 x C x 1 x 1 over 1 x C x H x W): Caffe's Scale or Bias with y as
  /// its second bottom, of the run's shape.
  bool broadcast(const std::string& op, const value& x, const value& y) {
    // `y` must be the smaller of the two; the caller tries both orders.
    if (y.dims.size() > x.dims.size() || count(y.dims) == count(x.dims)) return false;
    shape d(x.dims.size() - y.dims.size(), 1);
    d.insert(d.end(), y.dims.begin(), y.dims.end());
    std::size_t lo = d.size(), hi = 0;
    for (std::size_t a = 0; a < d.size(); ++a) {
      if (d[a] != 1 && d[a] != x.dims[a]) return false;
      // lo and hi close in on the axes where y is not 1. For y of 1 x 64 x 1 x 1 over 1 x 64 x 56
      // x 56 they are 1 and 2, so y is reshaped to {64} and applied from axis 1.
      if (d[a] != 1) lo = std::min(lo, a), hi = a + 1;
    }
    if (lo >= hi) return false;
    for (std::size_t a = lo; a < hi; ++a)
      if (d[a] != x.dims[a]) return false;
    const shape run(x.dims.begin() + static_cast<std::ptrdiff_t>(lo), x.dims.begin() + static_cast<std::ptrdiff_t>(hi));
    const std::string factor = out() + "/factor";
    auto* r = layer("Reshape", {y.blob}, run, factor);
    for (auto v : run) r->mutable_reshape_param()->mutable_shape()->add_dim(v);
    const std::string top = out();
    const std::string x_blob = x.blob;
    const shape x_dims = x.dims;
    auto* l = layer(op == "Mul" ? "Scale" : "Bias", {x_blob, factor}, x_dims, top);
    if (op == "Mul") l->mutable_scale_param()->set_axis(static_cast<int>(lo));
    else l->mutable_bias_param()->set_axis(static_cast<int>(lo));
    return true;
  }

  /// x op a constant of shape `d` that broadcasts over x (a position embedding, the masks of
  /// shifted windows): Caffe's Scale or Bias with the constant as its blob over the run of axes
  /// from its first to its last that is not 1, repeated along the axes of that run where it is 1.
  bool constant_run(const std::string& op, const value& x, const shape& d, int side) {
    if (d.size() > x.dims.size() || (side == 0 && (op == "Sub" || op == "Div"))) return false;
    shape full(x.dims.size() - d.size(), 1);
    full.insert(full.end(), d.begin(), d.end());
    std::size_t lo = full.size(), hi = 0;
    for (std::size_t a = 0; a < full.size(); ++a) {
      if (full[a] != 1 && full[a] != x.dims[a]) return false;
      // For an Add of a 1 x 197 x 768 embedding to a value of the same shape, lo is 1 and hi is 3:
      // the blob is 197 x 768, from axis 1 over two axes.
      if (full[a] != 1) lo = std::min(lo, a), hi = a + 1;
    }
    if (lo >= hi) return false;
    std::vector<float> v = floats(1 - side);
    const shape run(x.dims.begin() + static_cast<std::ptrdiff_t>(lo), x.dims.begin() + static_cast<std::ptrdiff_t>(hi));
    // Where the run has a 1 inside, the constant is repeated now: 64 x 1 x 49 over axes of 64 x 8
    // x 49 becomes a full 64 x 8 x 49 blob. broadcast() cannot do this, since its values are not
    // known yet.
    if (shape(full.begin() + static_cast<std::ptrdiff_t>(lo), full.begin() + static_cast<std::ptrdiff_t>(hi)) != run) {
      const const_tensor part{shape(full.begin() + static_cast<std::ptrdiff_t>(lo), full.begin() + static_cast<std::ptrdiff_t>(hi)),
                              std::vector<double>(v.begin(), v.end()), false};
      const const_tensor whole = expanded(part, run);
      v.assign(whole.v.begin(), whole.v.end());
    }
    if (op == "Sub")
      for (auto& f : v) f = -f;
    if (op == "Div")
      for (auto& f : v) f = 1.0f / f;
    const bool scale = op == "Mul" || op == "Div";
    // Operators that neither scale nor shift have no layer here; the caller then reports the
    // shape.
    if (!scale && op != "Add" && op != "Sub") return false;
    const std::string blob = x.blob;
    const shape dims = x.dims;
    auto* l = layer(scale ? "Scale" : "Bias", {blob}, dims, out());
    if (scale) {
      l->mutable_scale_param()->set_axis(static_cast<int>(lo));
      // Caffe's default covers a single axis, so the length of the run has to be given.
      l->mutable_scale_param()->set_num_axes(static_cast<int>(hi - lo));
    } else {
      l->mutable_bias_param()->set_axis(static_cast<int>(lo));
      l->mutable_bias_param()->set_num_axes(static_cast<int>(hi - lo));
    }
    add_blob(l, run, v);
    return true;
  }

  /// A product of two computed values, batched over the axes before the last two.
  void matmul_values() {
    const value& a = plain(0);
    const value& b = plain(1);
    // The last axis of the first factor meets the second-to-last of the second. Vectors with one
    // axis are refused.
    if (a.dims.size() < 2 || b.dims.size() < 2 || a.dims.back() != b.dims[b.dims.size() - 2])
      fail(fmt::format("multiplies {} by {}", fmt::join(a.dims, " x "), fmt::join(b.dims, " x ")));
    const std::size_t rank = std::max(a.dims.size(), b.dims.size());
    // Missing leading axes count as 1, so a matrix can multiply a whole batch.
    shape ap(rank - a.dims.size(), 1), bp(rank - b.dims.size(), 1);
    ap.insert(ap.end(), a.dims.begin(), a.dims.end());
    bp.insert(bp.end(), b.dims.begin(), b.dims.end());
    shape o(rank);
    for (std::size_t i = 0; i + 2 < rank; ++i) {
      if (ap[i] != bp[i] && ap[i] != 1 && bp[i] != 1)
        fail(fmt::format("multiplies {} by {}", fmt::join(a.dims, " x "), fmt::join(b.dims, " x ")));
      o[i] = std::max(ap[i], bp[i]);
    }
    // 1 x 12 x 197 x 64 by 1 x 12 x 64 x 197 gives 1 x 12 x 197 x 197: rows from the first,
    // columns from the second, the other axes broadcast.
    o[rank - 2] = ap[rank - 2], o[rank - 1] = bp[rank - 1];
    const std::string ab = a.blob, bb = b.blob;
    layer("MatMul", {ab, bb}, o, out());
  }

  /// Gather of constant indices along an axis of a computed value: one index, Caffe's Slice of
  /// that position (its axis dropped for a scalar index).
  void gather() {
    const value& x = plain(0);
    const auto idx = ints(1);
    const shape idx_dims = dims_of(tensor(1));
    const auto r = static_cast<std::int64_t>(x.dims.size());
    std::int64_t axis = attr_int("axis", 0);
    if (axis < 0) axis += r;
    if (axis < 0 || axis >= r) fail(fmt::format("axis {} outside {} axes", attr_int("axis", 0), r));
    if (idx.size() != 1) not_native("gathers several positions; engine native gathers one");
    const std::int64_t d = x.dims[static_cast<std::size_t>(axis)];
    const std::int64_t i = idx[0] < 0 ? idx[0] + d : idx[0];
    if (i < 0 || i >= d) fail(fmt::format("index {} outside an axis of {}", idx[0], d));
    // A scalar index drops the axis, while an index of shape {1} keeps it with size 1. In the
    // first case the cut goes to a blob of its own and the output is a view of that.
    const std::string top = idx_dims.empty() ? out() + "/kept" : out();
    std::vector<std::int64_t> points;
    std::vector<std::string> tops;
    // Position 0 on axis 1 of 1 x 197 x 768 gives the single point 1 and tops {wanted, rest}; a
    // position in the middle gives two points and three tops.
    if (i > 0) points.push_back(i), tops.emplace_back();
    tops.push_back(top);
    if (i + 1 < d) points.push_back(i + 1), tops.emplace_back();
    // On an axis of size 1 there is nothing to cut and a Slice would have no points, so the value
    // is passed on.
    if (d == 1) values_[top] = x;
    else slice_layer(x, axis, points, tops);
    if (idx_dims.empty()) {
      shape dropped = values_[top].dims;
      dropped.erase(dropped.begin() + axis);
      const value kept = values_[top];
      value v = kept;
      v.dims = dropped;
      values_[out()] = v;
    }
  }

  void binary(const std::string& op) {
    if (node_->input_size() != 2) not_native(fmt::format("has {} inputs; engine native runs {} of two", node_->input_size(), op));
    const bool commutes = op == "Mul" || op == "Add" || op == "Max";
    // x op scalar: Caffe's Power, (shift + scale x)^power.
    for (int side = 0; side < 2; ++side) {
      // `side` is the computed input's position. For Sub, Div and Pow the constant must come
      // second, since Power cannot express c - x or c / x.
      if (!is_constant(1 - side) || is_constant(side) || (side == 1 && !commutes)) continue;
      const value& x = plain(side);
      const auto c = floats(1 - side);
      // GELU begins with a division by sqrt(2). Stored constants are rounded, hence the tolerance,
      // and when the chain does not match the node is a plain division.
      if (op == "Div" && c.size() == 1 && std::abs(c[0] - std::sqrt(2.0f)) < 1e-6f && gelu_chain(x)) return;
      // The parameters left unset keep Power's defaults of scale 1, shift 0 and power 1, so each
      // operator sets one. Max is left out, as no setting of Power gives it.
      if (c.size() == 1 && op != "Max") {
        auto* p = layer("Power", {x.blob}, x.dims, out())->mutable_power_param();
        if (op == "Mul") p->set_scale(c[0]);
        if (op == "Div") p->set_scale(1.0f / c[0]);
        if (op == "Add") p->set_shift(c[0]);
        if (op == "Sub") p->set_shift(-c[0]);
        if (op == "Pow") p->set_power(c[0]);
        return;
      }
      // One value per channel: Caffe's Scale.
      const shape d = dims_of(tensor(1 - side));
      const bool channel_shaped = x.dims.size() >= 2 && count(d) == x.dims[1] &&
                                  (d.size() == 1 ? x.dims.size() == 2 : count(d, d.size() - (x.dims.size() - 2)) == 1);
      if ((op == "Mul" || op == "Add") && channel_shaped) {
        const auto v = per_channel(1 - side, x.dims[1]);
        return channel_affine(x, op == "Mul" ? &v : nullptr, op == "Add" ? &v : nullptr);
      }
      if (constant_run(op, x, d, side)) return;
      not_native(fmt::format("combines its input with a constant of shape {}; engine native takes a single value, one "
                             "per channel or one per position of a run of axes", fmt::join(d, " x ")));
    }
    // Constant pairs of foldable operators were normally computed before this point; Max is not
    // one of them.
    if (is_constant(0) || is_constant(1)) not_native("combines constants");
    // A value times itself may start Caffe's within-channel LRN as well as be a plain square, so
    // the longer pattern is tried first.
    if (op == "Mul" && node_->input(0) == node_->input(1)) {
      const value& x = plain(0);
      if (within_channel_lrn(x)) return;
      layer("Power", {x.blob}, x.dims, out())->mutable_power_param()->set_power(2.0f);
      return;
    }
    if (!commutes) not_native(fmt::format("takes two computed values; engine native runs {} with a constant", op));
    const value& a = plain(0);
    const value& b = plain(1);
    if ((op == "Mul" || op == "Add") && a.dims != b.dims) {
      // Copies, because broadcast() adds entries to values_ and is tried with both orders: either
      // input may be the smaller one.
      const value x = a, y = b;
      if (broadcast(op, x, y) || broadcast(op, y, x)) return;
    }
    // Eltwise does not broadcast, so any shapes still different here have no layer.
    if (a.dims != b.dims) not_native(fmt::format("broadcasts {} over {}; engine native combines values of one shape",
                                                 fmt::join(b.dims, " x "), fmt::join(a.dims, " x ")));
    auto* e = layer("Eltwise", {a.blob, b.blob}, a.dims, out())->mutable_eltwise_param();
    e->set_operation(op == "Add" ? caffe_pb::EltwiseParameter::SUM :
                     op == "Mul" ? caffe_pb::EltwiseParameter::PROD : caffe_pb::EltwiseParameter::MAX);
  }
};

}  // namespace

onnx_import import_onnx(const std::string& bytes, std::array<int, 4> input, const std::string& output,
                        const std::string& source) {
  onnx::ModelProto model;
  // Protobuf can accept bytes that are not a model at all and leave the graph unset, so a
  // successful parse is not enough.
  if (!model.ParseFromString(bytes) || !model.has_graph())
    throw error(fmt::format("'{}' is not an ONNX model (cannot read it as one)", source));
  // The importer points into `model`, which lives until the return. The result holds its own
  // copies of the weights and names, so nothing refers to the model afterwards.
  return importer(model, source).run(input, output);
}

}  // namespace cls_pred::native
