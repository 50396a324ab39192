// Engine native on ONNX models written here in the plain forms other exporters use (global
// pooling, Gemm with transB and alpha/beta, MatMul + Add, Flatten, Reshape with -1 and 0, padded
// and asymmetrically padded windows, opset 11 and 13): the same results as engine onnx (OpenCV's
// importer, where it reads them as ONNX means them) and ONNX Runtime; and the models it refuses, each refusal naming the node, its op type and engine onnx.
#include <gtest/gtest.h>

#include <onnx/onnx_pb.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <limits>
#include <optional>
#include <random>

#include <fmt/format.h>

#include "cls_pred/cls_pred.h"
#include "cls_pred/network/engine.h"
#include "cls_pred/network/net.h"
#include "fixtures/capture.h"
#include "fixtures/error_of.h"
#include "fixtures/files.h"
#include "fixtures/onnx_runtime.h"
#include "fixtures/tool_process.h"

using namespace cls_pred;
namespace fs = std::filesystem;

namespace {

/// An ONNX model of one input "image" (1 x C x S x S) built node by node, with random weights.
class onnx_graph {
 public:
  // Declares the opset and the fixed input shape. The opset decides how the operators are read:
  // the axes of ReduceMean, for instance, are an attribute in the opset 14 case here.
  onnx_graph(int channels, int size, int opset = 13) {
    model_.set_ir_version(7);
    auto* o = model_.add_opset_import();
    o->set_domain("");
    o->set_version(opset);
    auto* in = model_.mutable_graph()->add_input();
    in->set_name("image");
    auto* t = in->mutable_type()->mutable_tensor_type();
    t->set_elem_type(onnx::TensorProto::FLOAT);
    for (int d : {1, channels, size, size}) t->mutable_shape()->add_dim()->set_dim_value(d);
  }

  // Appends a node and makes its output the candidate for the graph's output, so the node added
  // last decides what write() declares. Nodes must be added after those they read, since ONNX
  // wants them in topological order. The returned reference lets the caller add attributes or
  // further outputs.
  onnx::NodeProto& node(const std::string& op, std::vector<std::string> in, const std::string& out) {
    auto* n = model_.mutable_graph()->add_node();
    n->set_op_type(op);
    // The refusal tests look for this name in the messages: output "h" gives node 'h_node'.
    n->set_name(out + "_node");
    for (const auto& i : in) n->add_input(i);
    n->add_output(out);
    last_ = out;
    return *n;
  }
  // Adds a float initializer filled from the graph's generator and returns its name, so a call can
  // stand inside a node's input list. A braced list is evaluated left to right, so the draws have
  // a fixed order. Adding a call in the middle of a model changes the weights after it.
  std::string weights(const std::string& name, std::vector<std::int64_t> dims, float low = -0.5f, float high = 0.5f) {
    auto* t = initializer(name, dims, onnx::TensorProto::FLOAT);
    std::uniform_real_distribution<float> u(low, high);
    // Starting from 1, the product of the dimensions is the element count: {8, 3, 3, 3} gives 216.
    std::int64_t n = 1;
    for (auto d : dims) n *= d;
    for (std::int64_t i = 0; i < n; ++i) t->add_float_data(u(rng_));
    return name;
  }
  // A tensor of one axis, even for a single value. int_scalar gives one without axes, and Gather
  // treats the two differently.
  std::string ints(const std::string& name, std::vector<std::int64_t> values) {
    auto* t = initializer(name, {static_cast<std::int64_t>(values.size())}, onnx::TensorProto::INT64);
    for (auto v : values) t->add_int64_data(v);
    return name;
  }
  // With no dimensions the tensor is a true scalar. Gather with such an index removes the axis it
  // picks from, where a one-element list would keep it with length 1.
  std::string int_scalar(const std::string& name, std::int64_t v) {
    initializer(name, {}, onnx::TensorProto::INT64)->add_int64_data(v);
    return name;
  }
  std::string scalar(const std::string& name, float v) {
    initializer(name, {}, onnx::TensorProto::FLOAT)->add_float_data(v);
    return name;
  }
  // Declares the output of the last node as the graph's output and serializes the model. It adds
  // an output on each call, so call it once per graph, after the last node.
  std::string write(const fixtures::temp_dir& dir, const std::string& name) {
    auto* out = model_.mutable_graph()->add_output();
    out->set_name(last_);
    out->mutable_type()->mutable_tensor_type()->set_elem_type(onnx::TensorProto::FLOAT);
    out->mutable_type()->mutable_tensor_type()->mutable_shape();  // OpenCV asks for one, of any rank
    return dir.write(name + ".onnx", model_.SerializeAsString()).string();
  }

 private:
  // Empty dims make a scalar. The caller must add as many values as the dims multiply to, in the
  // field that matches the type.
  onnx::TensorProto* initializer(const std::string& name, const std::vector<std::int64_t>& dims, int type) {
    auto* t = model_.mutable_graph()->add_initializer();
    t->set_name(name);
    t->set_data_type(type);
    for (auto d : dims) t->add_dims(d);
    return t;
  }
  onnx::ModelProto model_;
  // A fixed seed per graph: two graphs that ask for the same weights in the same order get equal
  // values, which the test of the unused branch relies on.
  std::mt19937 rng_{11};
  std::string last_ = "image";
};

// The three overloads pick the attribute's type from the C++ type of the value. A plain int or
// double literal would be ambiguous between this one and the float one, so callers write
// std::int64_t{1} or 0.5f.
void attr(onnx::NodeProto& n, const char* name, std::int64_t v) {
  auto* a = n.add_attribute();
  a->set_name(name), a->set_type(onnx::AttributeProto::INT), a->set_i(v);
}
void attr(onnx::NodeProto& n, const char* name, float v) {
  auto* a = n.add_attribute();
  a->set_name(name), a->set_type(onnx::AttributeProto::FLOAT), a->set_f(v);
}
void attr(onnx::NodeProto& n, const char* name, std::vector<std::int64_t> v) {
  auto* a = n.add_attribute();
  a->set_name(name), a->set_type(onnx::AttributeProto::INTS);
  for (auto x : v) a->add_ints(x);
}
// Sets a square kernel and equal strides. The pads come in ONNX order, first the beginnings of
// both axes and then their ends: {1, 1, 0, 0} pads the top and the left.
void window(onnx::NodeProto& n, std::int64_t k, std::int64_t s, std::vector<std::int64_t> pads = {0, 0, 0, 0}) {
  attr(n, "kernel_shape", std::vector<std::int64_t>{k, k});
  attr(n, "strides", std::vector<std::int64_t>{s, s});
  attr(n, "pads", pads);
}

// One model of the comparison test: the input is 1 x channels x size x size, and build adds the
// nodes, the last of which gives the output.
struct model_case {
  const char* name;
  int channels, size, opset;
  std::function<void(onnx_graph&)> build;
  bool opencv_reads_it = true;  ///< OpenCV 4.6 drops Gemm's beta and counts a pooling's pads otherwise
};

const std::vector<model_case>& models() {
  static const std::vector<model_case> all = {
      {"conv with pads off one end, max pooling rounded up, global average pooling, Flatten, Gemm transB", 3, 8, 13,
       [](onnx_graph& g) {
         // 8 + 1 + 0 - 3 over stride 2: the windows Caffe's pad 1 gives.
         window(g.node("Conv", {"image", g.weights("w1", {8, 3, 3, 3}), g.weights("b1", {8})}, "c1"), 3, 2, {1, 1, 0, 0});
         // The convolution gives (8 + 1 - 3) / 2 + 1 = 4 positions per axis. Caffe's pad 1 on both
         // ends gives (8 + 2 - 3) / 2 + 1, rounded down to 4 as well.
         g.node("Relu", {"c1"}, "r1");
         auto& p = g.node("MaxPool", {"r1"}, "p1");
         window(p, 3, 2);
         // From 4 positions, kernel 3 and stride 2 leave (4 - 3) / 2 = 0.5. Rounded up this gives
         // 2 windows per axis, rounded down 1, so the result depends on this attribute.
         attr(p, "ceil_mode", std::int64_t{1});
         g.node("GlobalAveragePool", {"p1"}, "gap");
         g.node("Flatten", {"gap"}, "flat");
         // With transB the weights are stored as outputs by inputs, 5 x 8, as Caffe's inner
         // product has them.
         auto& fc = g.node("Gemm", {"flat", g.weights("w2", {5, 8}), g.weights("b2", {5})}, "fc");
         attr(fc, "transB", std::int64_t{1});
         // Gemm computes alpha * A * B' + beta * C, so the weights count half and the bias double.
         attr(fc, "alpha", 0.5f), attr(fc, "beta", 2.0f);
         attr(g.node("Softmax", {"fc"}, "prob"), "axis", std::int64_t{1});
       },
       false},
      {"grouped dilated conv, LeakyRelu, padded average pooling counting its pads, Reshape -1, MatMul + Add (opset 11)",
       3, 12, 11,
       [](onnx_graph& g) {
         // Six filters over one input channel each: with 3 groups, each group turns 1 channel into
         // 2.
         auto& c = g.node("Conv", {"image", g.weights("w1", {6, 1, 3, 3})}, "c1");
         window(c, 3, 1, {2, 2, 2, 2});
         // Dilation 2 stretches the kernel of 3 to a reach of 5, so the pads of 2 keep the size:
         // 12 + 4 - 5 + 1 = 12.
         attr(c, "group", std::int64_t{3}), attr(c, "dilations", std::vector<std::int64_t>{2, 2});
         attr(g.node("LeakyRelu", {"c1"}, "r1"), "alpha", 0.2f);
         auto& p = g.node("AveragePool", {"r1"}, "p1");
         window(p, 3, 3, {1, 1, 1, 1});
         // The window at the corner covers 4 cells of the input and 5 of the padding. Counting the
         // pads, its sum is divided by 9 and not by 4, as Caffe does here.
         attr(p, "count_include_pad", std::int64_t{1});
         // The pooling gives (12 + 2 - 3) / 3 + 1 = 4 positions per axis, so -1 becomes 6 * 4 * 4
         // = 96, the row count of the MatMul weights.
         g.node("Reshape", {"p1", g.ints("shape", {1, -1})}, "flat");
         // MatMul has no transpose, so the weights are inputs by outputs, 96 x 7, the other way
         // round from the Gemm cases.
         g.node("MatMul", {"flat", g.weights("w2", {6 * 4 * 4, 7})}, "mm");
         g.node("Add", {"mm", g.weights("b2", {7})}, "fc");
         attr(g.node("Softmax", {"fc"}, "prob"), "axis", std::int64_t{1});
       },
       false},
      {"the same without pads and Gemm's factors", 3, 8, 13,
       [](onnx_graph& g) {
         window(g.node("Conv", {"image", g.weights("w1", {8, 3, 3, 3}), g.weights("b1", {8})}, "c1"), 3, 2, {1, 1, 0, 0});
         g.node("Relu", {"c1"}, "r1");
         auto& p = g.node("MaxPool", {"r1"}, "p1");
         window(p, 3, 2);
         attr(p, "ceil_mode", std::int64_t{1});
         g.node("GlobalAveragePool", {"p1"}, "gap");
         g.node("Flatten", {"gap"}, "flat");
         // No alpha or beta here, so both stay at 1 and OpenCV can serve as a second reference for
         // this model.
         attr(g.node("Gemm", {"flat", g.weights("w2", {5, 8}), g.weights("b2", {5})}, "fc"), "transB", std::int64_t{1});
         attr(g.node("Softmax", {"fc"}, "prob"), "axis", std::int64_t{1});
       }},
      {"grouped dilated conv, average pooling without pads, MatMul + Add", 3, 12, 11,
       [](onnx_graph& g) {
         auto& c = g.node("Conv", {"image", g.weights("w1", {6, 1, 3, 3})}, "c1");
         window(c, 3, 1, {2, 2, 2, 2});
         attr(c, "group", std::int64_t{3}), attr(c, "dilations", std::vector<std::int64_t>{2, 2});
         attr(g.node("LeakyRelu", {"c1"}, "r1"), "alpha", 0.2f);
         // Without pads the pooling still gives (12 - 3) / 3 + 1 = 4 positions, so the 96 inputs
         // of the MatMul are unchanged.
         window(g.node("AveragePool", {"r1"}, "p1"), 3, 3);
         g.node("Reshape", {"p1", g.ints("shape", {1, -1})}, "flat");
         g.node("MatMul", {"flat", g.weights("w2", {6 * 4 * 4, 7})}, "mm");
         g.node("Add", {"mm", g.weights("b2", {7})}, "fc");
         attr(g.node("Softmax", {"fc"}, "prob"), "axis", std::int64_t{1});
       }},
      {"average pooling without pads, LRN, Concat of two branches, the element-wise operators, Reshape 0, Gemm", 3, 10,
       13,
       [](onnx_graph& g) {
         // 10 x 10 becomes 5 x 5. Both branches below keep that size, the second by its pad of 1,
         // so they can be joined along the channels.
         window(g.node("AveragePool", {"image"}, "p1"), 2, 2);
         auto& l = g.node("LRN", {"p1"}, "n1");
         attr(l, "size", std::int64_t{3}), attr(l, "alpha", 0.01f), attr(l, "beta", 0.75f), attr(l, "bias", 2.0f);
         window(g.node("Conv", {"n1", g.weights("w1", {4, 3, 1, 1}), g.weights("bias1", {4})}, "a"), 1, 1);
         g.node("Tanh", {"a"}, "a1");
         window(g.node("Conv", {"n1", g.weights("w2", {3, 3, 3, 3})}, "b"), 3, 1, {1, 1, 1, 1});
         g.node("Sigmoid", {"b"}, "b1");
         g.node("Abs", {"b1"}, "b2");
         attr(g.node("Elu", {"b2"}, "b3"), "alpha", 0.7f);
         // The sigmoid lies between 0 and 1, so this chain stays in a mild range: times 0.5 plus 1
         // gives 1 to 1.5, squared 1 to 2.25. Exp stays small, and Log gets a positive value and
         // returns what Exp was given.
         g.node("Mul", {"b3", g.scalar("half", 0.5f)}, "b4");
         g.node("Add", {"b4", g.scalar("one", 1.0f)}, "b5");
         g.node("Pow", {"b5", g.scalar("two", 2.0f)}, "b6");
         g.node("Exp", {"b6"}, "b7");
         g.node("Log", {"b7"}, "b8");
         // 4 channels from the first branch and 3 from the second make the 7 that the Gemm below
         // takes.
         attr(g.node("Concat", {"a1", "b8"}, "cat"), "axis", std::int64_t{1});
         g.node("Identity", {"cat"}, "id");
         g.node("Dropout", {"id"}, "drop");
         g.node("GlobalMaxPool", {"drop"}, "gmp");
         // In ONNX a 0 copies the input's dimension at that place and -1 takes what is left: 1 x 7
         // x 1 x 1 becomes 1 x 7.
         g.node("Reshape", {"gmp", g.ints("shape", {0, -1})}, "flat");
         attr(g.node("Gemm", {"flat", g.weights("w3", {6, 7}), g.weights("fc_bias", {6})}, "fc"), "transB", std::int64_t{1});
         // No axis is given. From opset 13 on the default is the last one, which on a 1 x 6 value
         // is the class axis.
         g.node("Softmax", {"fc"}, "prob");
       }},
      {"BatchNormalization, PRelu, a residual Add, Mul by one value per channel, Max of two values, Concat along "
       "the height, a Flatten read by a ReLU",
       3, 8, 13,
       [](onnx_graph& g) {
         window(g.node("Conv", {"image", g.weights("w1", {4, 3, 3, 3})}, "c1"), 3, 1, {1, 1, 1, 1});
         // The inputs are scale, bias, mean and variance in this order. The variance is drawn from
         // 0.5 to 2 because the layer divides by its square root, which the default range around 0
         // would not allow.
         g.node("BatchNormalization", {"c1", g.weights("gamma", {4}), g.weights("beta", {4}), g.weights("mean", {4}),
                                       g.weights("var", {4}, 0.5f, 2.0f)}, "bn");
         // The shape 4 x 1 x 1 lines up with the channels when broadcast from the right; a plain
         // list of 4 would line up with the width.
         g.node("PRelu", {"bn", g.weights("slope", {4, 1, 1})}, "pr");
         window(g.node("Conv", {"pr", g.weights("w2", {4, 4, 3, 3})}, "c2"), 3, 1, {1, 1, 1, 1});
         // "pr" is read by "c2" and again here, so its value must outlive the convolution that
         // reads it first.
         g.node("Add", {"c2", "pr"}, "res");
         g.node("Mul", {"res", g.weights("gain", {4, 1, 1})}, "scaled");
         // Reads "c1" from before the normalization, which keeps that value in use across the
         // whole residual block.
         g.node("Max", {"scaled", "c1"}, "mx");
         // Axis 2 is the height: two maps of 4 x 8 x 8 become one of 4 x 16 x 8, and the Flatten
         // below gives 512 values.
         attr(g.node("Concat", {"mx", "c2"}, "cat"), "axis", std::int64_t{2});
         g.node("Flatten", {"cat"}, "flat");
         g.node("Relu", {"flat"}, "prob");
       }},
      {"a channel shuffle whose shape is computed from the input's (Shape, Gather, Div, Unsqueeze, Concat, "
       "Reshape to 5 axes, Transpose), Split, Slice of the channels, Clip, HardSigmoid, HardSwish, a squeeze-and-"
       "excitation Mul of 1 x C x 1 x 1, ReduceMean, a 1 x C x 1 x 1 Add (opset 14)",
       3, 8, 14,
       [](onnx_graph& g) {
         window(g.node("Conv", {"image", g.weights("w1", {8, 3, 3, 3})}, "c1"), 3, 1, {1, 1, 1, 1});
         g.node("Shape", {"c1"}, "shape");
         // The shape is {1, 8, 8, 8} and the index is a list of one, so the result is the list
         // {8}, which Div turns into {4}. It stays a list, so Concat can join it to the others.
         attr(g.node("Gather", {"shape", g.ints("one", {1})}, "channels"), "axis", std::int64_t{0});
         g.node("Div", {"channels", g.ints("two", {2})}, "half");
         attr(g.node("Concat", {"shape", "half"}, "ignored"), "axis", std::int64_t{0});  // read by nobody
         // The joined target is {1, 2, 4, 8, 8}: two groups of four channels. It depends on the
         // input's shape alone and not on its data, unlike the Cast case among the refusals.
         attr(g.node("Concat", {g.ints("lead", {1, 2}), "half", g.ints("hw", {8, 8})}, "target"), "axis", std::int64_t{0});
         g.node("Reshape", {"c1", "target"}, "grouped");
         // Swapping the group axis with the axis inside the group and merging them again
         // interleaves the channels: 0, 1, 2, ... 7 become 0, 4, 1, 5, 2, 6, 3, 7.
         attr(g.node("Transpose", {"grouped"}, "swapped"), "perm", std::vector<std::int64_t>{0, 2, 1, 3, 4});
         g.node("Reshape", {"swapped", g.ints("back", {1, 8, 8, 8})}, "shuffled");
         auto& sp = g.node("Split", {"shuffled", g.ints("parts", {3, 5})}, "left");
         // node() knows one output, so the second one is added by hand. Its order matters: "left"
         // gets the first 3 channels and "right" the other 5.
         sp.add_output("right");
         attr(sp, "axis", std::int64_t{1});
         g.node("Clip", {"left", g.scalar("low", 0.0f), g.scalar("high", 0.5f)}, "clipped");
         auto& hs = g.node("HardSigmoid", {"right"}, "gate");
         attr(hs, "alpha", 0.3f), attr(hs, "beta", 0.4f);
         g.node("HardSwish", {"gate"}, "swished");
         // The end -1 counts from the back, so of the 5 channels 1, 2 and 3 are kept. With the 3
         // of "clipped" the join has 6 channels.
         g.node("Slice", {"swished", g.ints("from", {1}), g.ints("to", {-1}), g.ints("axis1", {1})}, "middle");
         attr(g.node("Concat", {"clipped", "middle"}, "joined"), "axis", std::int64_t{1});
         g.node("GlobalAveragePool", {"joined"}, "squeezed");
         g.node("Sigmoid", {"squeezed"}, "excite");
         // The 1 x 6 x 1 x 1 gate is broadcast over the 8 x 8 positions, one factor per channel.
         g.node("Mul", {"joined", "excite"}, "weighted");
         // The smaller value is the first operand here, so the broadcast must work from either
         // side.
         g.node("Add", {"squeezed", "weighted"}, "shifted");
         auto& m = g.node("ReduceMean", {"shifted"}, "mean");
         // -1 means the width and 2 the height, in mixed notation and out of order. Without
         // keepdims the 1 x 6 x 8 x 8 value becomes 1 x 6, which the Gemm needs.
         attr(m, "axes", std::vector<std::int64_t>{-1, 2}), attr(m, "keepdims", std::int64_t{0});
         attr(g.node("Gemm", {"mean", g.weights("w2", {5, 6}), g.weights("b2", {5})}, "prob"), "transB", std::int64_t{1});
       },
       false},
      {"a transformer's pieces: a class token joined to the patches, a position embedding added, "
       "LayerNormalization, MatMul by weights on the last axis, GELU in its Erf form, MatMul of two values, "
       "Softmax on the last axis, Gather of one position (opset 17)",
       3, 4, 17,
       [](onnx_graph& g) {
         window(g.node("Conv", {"image", g.weights("w1", {4, 3, 1, 1})}, "c1"), 1, 1);
         // The 4 x 4 positions become one axis of 16, and the Transpose below makes it 16 tokens
         // of 4 values.
         g.node("Reshape", {"c1", g.ints("tokens", {1, 4, 16})}, "flat");
         attr(g.node("Transpose", {"flat"}, "patches"), "perm", std::vector<std::int64_t>{0, 2, 1});
         // The constant comes first, so the class token is position 0 and the sequence has 17
         // positions. The Gather near the end picks that position.
         attr(g.node("Concat", {g.weights("class_token", {1, 1, 4}), "patches"}, "seq"), "axis", std::int64_t{1});
         g.node("Add", {"seq", g.weights("position", {1, 17, 4})}, "embedded");
         auto& ln = g.node("LayerNormalization", {"embedded", g.weights("gamma", {4}, 0.5f, 1.5f), g.weights("beta", {4})},
                           "normed");
         attr(ln, "epsilon", 1e-5f);
         // The weights of 4 x 6 act on the last axis: 17 tokens of 4 values become 17 of 6. The
         // bias after it is the first operand of its Add, the reverse of the other cases.
         g.node("MatMul", {"normed", g.weights("w2", {4, 6})}, "mm");
         g.node("Add", {g.weights("b2", {6}), "mm"}, "fc");
         // This node and the four after it compute fc * (1 + erf(fc / sqrt(2))) * 0.5. "fc" is
         // read twice, here and by the Mul that makes "gated".
         g.node("Div", {"fc", g.scalar("root2", std::sqrt(2.0f))}, "scaled");
         g.node("Erf", {"scaled"}, "erf");
         g.node("Add", {"erf", g.scalar("one", 1.0f)}, "erf1");
         g.node("Mul", {"fc", "erf1"}, "gated");
         g.node("Mul", {"gated", g.scalar("half", 0.5f)}, "gelu");
         attr(g.node("Transpose", {"gelu"}, "keys"), "perm", std::vector<std::int64_t>{0, 2, 1});
         // Both operands are computed values: 17 x 6 times 6 x 17 gives a 17 x 17 table of scores,
         // which the Softmax normalizes row by row.
         g.node("MatMul", {"gelu", "keys"}, "scores");
         attr(g.node("Softmax", {"scores"}, "attention"), "axis", std::int64_t{-1});
         // The scalar index drops the axis, giving 1 x 17, the two axes that the Gemm takes. An
         // index list of one would leave 1 x 1 x 17.
         attr(g.node("Gather", {"attention", g.int_scalar("first", 0)}, "cls"), "axis", std::int64_t{1});
         attr(g.node("Gemm", {"cls", g.weights("w3", {5, 17}), g.weights("b3", {5})}, "prob"), "transB", std::int64_t{1});
       },
       false},
      {"a shifted window's pieces: NHWC, a Pad of nothing, roll as Slice + Concat, windows as Reshape + Transpose of "
       "6 axes, a relative bias (a Transpose of a constant), a mask built from ConstantOfShape, ScatterND, Sub, Equal "
       "and Where and repeated over the heads, Slices with steps and over several axes",
       3, 8, 13,
       [](onnx_graph& g) {
         // ONNX cuts a Slice's end down to the axis length, so the largest integer means "to the
         // end" on an axis of any length.
         const std::int64_t end = std::numeric_limits<std::int64_t>::max();
         window(g.node("Conv", {"image", g.weights("w1", {4, 3, 1, 1})}, "c1"), 1, 1);
         attr(g.node("Transpose", {"c1"}, "nhwc"), "perm", std::vector<std::int64_t>{0, 2, 3, 1});
         // Eight zeros: a beginning and an end for each of the four axes, so the Pad changes
         // nothing.
         g.node("Pad", {"nhwc", g.ints("no_pads", {0, 0, 0, 0, 0, 0, 0, 0})}, "padded");
         // roll by -2 along the height, then the width
         g.node("Slice", {"padded", g.ints("two", {2}), g.ints("end", {end}), g.ints("h", {1})}, "h_back");
         g.node("Slice", {"padded", g.ints("zero", {0}), g.ints("two_", {2}), g.ints("h_", {1})}, "h_front");
         // Positions 2 to 7 followed by 0 and 1 are the height rolled by two. The order of the two
         // inputs is what makes it a roll.
         attr(g.node("Concat", {"h_back", "h_front"}, "rolled_h"), "axis", std::int64_t{1});
         // "two", "end" and later "h" or "zero" are initializers made by earlier lines.
         // Initializer names have to be unique, so a reuse names them without another g.ints call,
         // and "two_" and "h_" are separate tensors.
         g.node("Slice", {"rolled_h", "two", "end", g.ints("w", {2})}, "w_back");
         g.node("Slice", {"rolled_h", "zero", "two_", "w"}, "w_front");
         attr(g.node("Concat", {"w_back", "w_front"}, "rolled"), "axis", std::int64_t{2});
         // The 8 x 8 map is cut into 2 x 2 windows of 4 x 4: the axes are window row, row inside
         // it, window column, column inside it, then the 4 channels.
         g.node("Reshape", {"rolled", g.ints("grid_shape", {1, 2, 4, 2, 4, 4})}, "grid");
         // Swapping axes 2 and 3 brings both window axes to the front, so the Reshape below can
         // merge them into 4 windows of 16 positions. Without the swap that Reshape would mix
         // positions of neighbouring windows.
         attr(g.node("Transpose", {"grid"}, "windows6"), "perm", std::vector<std::int64_t>{0, 1, 3, 2, 4, 5});
         g.node("Reshape", {"windows6", g.ints("windows_shape", {4, 16, 4})}, "windows");
         attr(g.node("Transpose", {"windows"}, "keys"), "perm", std::vector<std::int64_t>{0, 2, 1});
         g.node("MatMul", {"windows", "keys"}, "scores");
         // Without perm, Transpose reverses the axes. Its input is a constant, so the result is
         // known when the model loads. The 16 x 16 table is then broadcast over the 4 windows.
         g.node("Transpose", {g.weights("table", {16, 16})}, "relative");
         g.node("Add", {"scores", "relative"}, "biased");
         g.node("Reshape", {"biased", g.ints("heads_shape", {1, 2, 2, 16, 16})}, "per_window");
         // the mask: region 1 in the second window's positions, -100 between positions of other regions
         g.node("ConstantOfShape", {g.ints("mask_shape", {2, 16})}, "zeros");
         // ScatterND takes its targets from the last axis of the index: the 1 x 1 index {{1}}
         // addresses row 1 of the 2 x 16 zeros, and the update replaces that whole row.
         g.node("Reshape", {g.ints("row", {1}), g.ints("index_shape", {1, 1})}, "index");
         g.node("ScatterND", {"zeros", "index", g.weights("regions_of_row", {1, 16}, 1.0f, 3.0f)}, "regions");
         // One copy becomes 2 x 1 x 16 and the other 2 x 16 x 1, so their difference is a 2 x 16 x
         // 16 table comparing each pair of positions in a row.
         g.node("Unsqueeze", {"regions", g.ints("axis1", {1})}, "across");
         g.node("Unsqueeze", {"regions", g.ints("axis2", {2})}, "down");
         g.node("Sub", {"across", "down"}, "apart");
         g.node("Equal", {"apart", g.scalar("nothing", 0.0f)}, "same");
         // Positions of the same region differ by 0 and get 0; the others get -100, which the
         // Softmax turns into a weight of almost nothing. Row 0 is still zeros, so its window is
         // not masked at all.
         g.node("Where", {"same", "nothing", g.scalar("far", -100.0f)}, "mask2");
         // The axes count in the result: 2 x 16 x 16 becomes 1 x 2 x 1 x 16 x 16. The 1 at axis 2
         // is then repeated when the mask is added to the 1 x 2 x 2 x 16 x 16 scores.
         g.node("Unsqueeze", {"mask2", g.ints("axes02", {0, 2})}, "mask");
         g.node("Add", {"per_window", "mask"}, "masked");
         g.node("Reshape", {"masked", g.ints("scores_shape", {4, 16, 16})}, "masked3");
         attr(g.node("Softmax", {"masked3"}, "attention"), "axis", std::int64_t{-1});
         g.node("MatMul", {"attention", "windows"}, "mixed");
         g.node("Reshape", {"mixed", "grid_shape"}, "mixed6");
         attr(g.node("Transpose", {"mixed6"}, "back6"), "perm", std::vector<std::int64_t>{0, 1, 3, 2, 4, 5});
         g.node("Reshape", {"back6", g.ints("map_shape", {1, 8, 8, 4})}, "merged");
         // a patch merging's x[:, 0::2, 1::2] in one Slice, x[:, 1::2, 0::2] in two, x[:, :, 1:7:3] cut first
         g.node("Slice", {"merged", g.ints("from01", {0, 1}), g.ints("ends", {end, end}), g.ints("hw", {1, 2}),
                          g.ints("steps", {2, 2})},
                "x01");
         // Rows 1, 3, 5 and 7; the next Slice takes columns 0, 2, 4 and 6 of them, which gives 4 x
         // 4 positions as in "x01".
         g.node("Slice", {"merged", g.ints("one", {1}), "end", "h", g.ints("step2", {2})}, "x1");
         g.node("Slice", {"x1", "zero", "end", "w", "step2"}, "x10");
         // The columns 1 and 4, two steps of 3 inside the six columns from 1 to 7. The result is 8
         // x 2 x 4 = 64 values, which the Reshape below lays out as 4 x 4 x 4 to fit the join.
         g.node("Slice", {"merged", "one", g.ints("seven", {7}), "w", g.ints("step3", {3})}, "thirds");
         g.node("Reshape", {"thirds", g.ints("patch_shape", {1, 4, 4, 4})}, "x_thirds");
         // -1 is the channel axis in this layout, so three parts of 4 channels give the 12 inputs
         // of the Gemm.
         attr(g.node("Concat", {"x01", "x10", "x_thirds"}, "patches"), "axis", std::int64_t{-1});
         // Both axes have length 4, so the Slice from 0 to 4 takes the whole value.
         g.node("Slice", {"patches", g.ints("starts0", {0, 0}), g.ints("ends4", {4, 4}), "hw"}, "whole");
         attr(g.node("Transpose", {"whole"}, "nchw"), "perm", std::vector<std::int64_t>{0, 3, 1, 2});
         g.node("GlobalAveragePool", {"nchw"}, "gap");
         g.node("Flatten", {"gap"}, "flat");
         attr(g.node("Gemm", {"flat", g.weights("w2", {5, 12}), g.weights("b2", {5})}, "prob"), "transB", std::int64_t{1});
       },
       false},
  };
  return all;
}

// The generator is made anew with a fixed seed, so two calls with the same arguments return the
// same blob. The last test relies on this when it compares engines on separate calls.
cv::Mat random_blob(int channels, int size) {
  const int dims[] = {1, channels, size, size};
  cv::Mat blob(4, dims, CV_32F);
  cv::RNG rng(3);
  rng.fill(blob, cv::RNG::UNIFORM, -1.0, 1.0);
  return blob;
}

TEST(native_onnx, runs_the_plain_forms_of_other_exporters_as_engine_onnx_and_onnx_runtime_do) {
  // Empty when ONNX Runtime can be used; otherwise that reference is left out below.
  const std::string no_runtime = fixtures::onnx_runtime_missing();
  const fixtures::temp_dir dir("native_onnx");
  for (const auto& c : models()) {
    onnx_graph g(c.channels, c.size, c.opset);
    c.build(g);
    // The models share one file name, so each overwrites the one before. The engines and the
    // runtime must therefore read the file within the same pass of the loop.
    const std::string file = g.write(dir, "model");
    net native("", file, c.size, {}, "native");
    const cv::Mat blob = random_blob(c.channels, c.size);
    const cv::Mat got = native.forward(blob);
    std::vector<cv::Mat> references;
    if (c.opencv_reads_it) references.push_back(net("", file, c.size, {}, "onnx").forward(blob));
    if (no_runtime.empty())
      references.push_back(fixtures::run_onnx_runtime(fixtures::slurp(file), {{"image", blob}}).at(0).blob);
    if (references.empty()) continue;  // ONNX Runtime absent: as its other tests, skipped
    for (const cv::Mat& want : references) {
      ASSERT_EQ(got.total(), want.total()) << c.name;
      // cv::norm needs both matrices in the same shape, while a reference may come with other
      // axes. The reshape gives it one channel and the rows of "got"; the equal totals asserted
      // above make that possible.
      EXPECT_LT(cv::norm(got, want.reshape(1, got.rows), cv::NORM_INF), 1e-5) << c.name;
      // If a reference were zero throughout, a network that computed nothing would agree with it,
      // so the comparison needs a reference with some value in it.
      EXPECT_GT(cv::norm(want, cv::NORM_INF), 0.0) << c.name;
    }
  }
}

TEST(native_onnx, leaves_out_the_nodes_its_output_does_not_need) {
  const fixtures::temp_dir dir("native_onnx");
  // Weights alone draw from the generator, so the extra Einsum does not shift the numbers: both
  // graphs get the same "w" from the same seed.
  auto build = [](onnx_graph& g, bool branch) {
    g.node("Relu", {"image"}, "r");
    if (branch) g.node("Einsum", {"image"}, "unused");  // an operator native lacks, read by nothing
    window(g.node("Conv", {"r", g.weights("w", {4, 3, 3, 3})}, "c"), 3, 1);
    g.node("GlobalAveragePool", {"c"}, "gap");
  };
  onnx_graph with(3, 6, 13), without(3, 6, 13);
  build(with, true), build(without, false);
  // The reference engine loads the graph without the branch, so it need not cope with the Einsum
  // itself.
  net native("", with.write(dir, "with"), 6, {}, "native"), opencv("", without.write(dir, "without"), 6, {}, "onnx");
  const cv::Mat blob = random_blob(3, 6);
  EXPECT_LT(cv::norm(native.forward(blob), opencv.forward(blob), cv::NORM_INF), 1e-5);
}

// One model that native must refuse, with the pieces of text that its message must contain. Each
// piece is searched for on its own, so their order does not matter.
struct refusal {
  const char* name;
  std::function<void(onnx_graph&)> build;
  std::vector<std::string> says;
};

TEST(native_onnx, refuses_what_it_cannot_run_naming_the_node_and_engine_onnx) {
  const std::vector<refusal> cases = {
      {"an operator native lacks",
       [](onnx_graph& g) { g.node("Einsum", {"image"}, "h"); },
       {"node 'h_node' (Einsum)", "engine native runs Abs, Add", "engine onnx runs it"}},
      {"a shape computed from the data at run time",
       [](onnx_graph& g) {
         // The target shape is made from the pixel values, so no shape is known when the model
         // loads. The message names the Cast, where the dependence on data begins, and not the
         // Reshape that reads it.
         attr(g.node("Cast", {"image"}, "s"), "to", std::int64_t{onnx::TensorProto::INT64});
         g.node("Reshape", {"image", "s"}, "r");
       },
       {"node 's_node' (Cast)", "engine onnx runs it"}},
      {"a mean over the channels",
       [](onnx_graph& g) { attr(g.node("ReduceMean", {"image"}, "m"), "axes", std::vector<std::int64_t>{1}); },
       {"node 'm_node' (ReduceMean)", "averages over the axes 1 of 1 x 3 x 8 x 8", "engine onnx runs it"}},
      {"a Mul of values that do not broadcast along one run of axes",
       [](onnx_graph& g) {
         // The pooling gives 1 x 3 x 1 x 1, and the Transpose without perm reverses it to 1 x 1 x
         // 3 x 1, the shape that the message quotes.
         g.node("GlobalAveragePool", {"image"}, "p");
         g.node("Transpose", {"p"}, "t");
         g.node("Mul", {"image", "t"}, "m");
       },
       {"node 'm_node' (Mul)", "broadcasts 1 x 1 x 3 x 1 over 1 x 3 x 8 x 8", "engine onnx runs it"}},
      {"pads that Caffe's equal padding cannot give",
       [](onnx_graph& g) { window(g.node("Conv", {"image", g.weights("w", {2, 3, 3, 3})}, "c"), 3, 1, {0, 0, 1, 1}); },
       {"node 'c_node' (Conv)", "its pads 0, 0, 1, 1", "engine onnx runs it"}},
      {"an average pooling that leaves its pads out of the divisor",
       [](onnx_graph& g) { window(g.node("AveragePool", {"image"}, "p"), 3, 2, {1, 1, 1, 1}); },
       {"node 'p_node' (AveragePool)", "divides its windows otherwise than Caffe's", "engine onnx runs it"}},
      {"a Pad by reflection",
       [](onnx_graph& g) {
         // The pads add one row and one column at each end of the height and width, the kind of
         // padding a convolution could take over if it were zeros. It is the mode that rules this
         // out.
         auto& p = g.node("Pad", {"image", g.ints("pads", {0, 0, 1, 1, 0, 0, 1, 1})}, "p");
         // Index 0 is the attribute just added, since this Pad node has no other.
         p.add_attribute()->set_name("mode"), p.mutable_attribute(0)->set_type(onnx::AttributeProto::STRING);
         p.mutable_attribute(0)->set_s("reflect");
         window(g.node("Conv", {"p", g.weights("w", {2, 3, 3, 3})}, "c"), 3, 1);
       },
       {"node 'p_node' (Pad)", "pads by reflection", "engine onnx runs it"}},
      {"a step that neither divides its axis nor ends a whole step before its end",
       [](onnx_graph& g) {
         // The Slice takes positions 0, 3 and 6 of 8. 8 is no multiple of 3, unlike the stretch
         // from 1 to 7 in the shifted window model, which is two whole steps.
         g.node("Slice", {"image", g.ints("from", {0}), g.ints("to", {8}), g.ints("axis", {2}), g.ints("step", {3})}, "s");
       },
       {"node 's_node' (Slice)", "takes positions 3 apart from 0 on an axis of 8", "engine onnx runs it"}},
      {"a step backwards",
       [](onnx_graph& g) {
         // On an axis of 8, -1 is position 7 and -9 lies before position 0, so this reads the
         // whole axis backwards.
         g.node("Slice", {"image", g.ints("from", {-1}), g.ints("to", {-9}), g.ints("axis", {2}), g.ints("step", {-1})}, "s");
       },
       {"node 's_node' (Slice)", "a step of -1", "engine onnx runs it"}},
      {"another domain's operator",
       [](onnx_graph& g) { g.node("Relu", {"image"}, "r").set_domain("com.example"); },
       {"node 'r_node' (Relu)", "not 'com.example'"}},
  };
  const fixtures::temp_dir dir("native_onnx");
  for (const auto& c : cases) {
    // The messages quote shapes such as 1 x 3 x 8 x 8, so the expected texts depend on these
    // numbers.
    onnx_graph g(3, 8, 13);
    c.build(g);
    const std::string file = g.write(dir, "refused");
    // Constructing the net is enough: the refusal must come while loading, before any blob is
    // passed.
    const std::string message = fixtures::error_of([&] { net("", file, 8, {}, "native"); });
    EXPECT_NE(message.find("cannot load ONNX model '" + file + "' with engine native"), std::string::npos)
        << c.name << ": " << message;
    for (const auto& s : c.says) EXPECT_NE(message.find(s), std::string::npos) << c.name << ": " << message;
  }
}

}  // namespace

namespace {

/// CLS_PRED_ENGINE unset for one scope (the suite runs again with it naming another engine).
struct no_engine_env {
  // An optional tells a variable that was not set from one set to an empty text, so the destructor
  // can restore either state.
  std::optional<std::string> before;
  no_engine_env() {
    // Copied into a string before unsetenv, because the pointer from getenv need not stay valid
    // after the environment changes.
    if (const char* b = std::getenv(engine_env)) before = b;
    ::unsetenv(engine_env);
  }
  // Runs on leaving the scope, also when an ASSERT returns early, so later tests see the
  // environment as it was.
  ~no_engine_env() {
    if (before) ::setenv(engine_env, before->c_str(), 1);
  }
};

// The default engine is native; a model it refuses loads with engine onnx, one info line naming
// the node, and runs as engine onnx runs it. Chosen, native's refusal stays the error.
TEST(native_onnx, a_model_native_refuses_loads_with_engine_onnx_unless_native_was_chosen) {
  // Has to come before the first cls_pred object: a set variable would name an engine, and this
  // test is about the default.
  const no_engine_env unset;
  const fixtures::temp_dir dir("native_onnx");
  onnx_graph g(3, 8, 13);
  window(g.node("AveragePool", {"image"}, "p"), 3, 2, {1, 1, 1, 1});  // pads left out of the divisor
  const std::string file = g.write(dir, "refused");
  // No engine is named here. The first and the last part of the test use the same options, so the
  // set_arg call in the last part is the one difference between falling back and failing.
  const std::vector<std::string> options{"--net", file, "--data_size", "8", "--force_cpu", "1"};
  {
    fixtures::host_guard h;
    ::cls_pred::cls_pred p(fixtures::config({}, {}), options);
    p.init_caffe();
    EXPECT_EQ(p._caffe_net->engine(), "onnx");
    const auto info = h.host->texts(log_level::info);
    // Exactly one line, so the fallback is reported once. The ASSERT also guarantees that the
    // search below finds a line before it is dereferenced.
    ASSERT_EQ(std::count_if(info.begin(), info.end(),
                            [](const std::string& t) { return t.find("loaded with engine onnx") != std::string::npos; }),
              1);
    const auto line = std::find_if(info.begin(), info.end(),
                                   [](const std::string& t) { return t.find("loaded with engine onnx") != std::string::npos; });
    EXPECT_NE(line->find("node 'p_node' (AveragePool)"), std::string::npos) << *line;
    const cv::Mat blob = random_blob(3, 8);
    net opencv("", file, 8, {}, "onnx");
    // The difference must be exactly 0, without a tolerance: both sides run the same engine on the
    // same file and blob.
    EXPECT_EQ(cv::norm(p._caffe_net->forward(blob), opencv.forward(blob), cv::NORM_INF), 0);
  }
  {
    // A model native runs stays on native, without the line.
    onnx_graph plain(3, 8, 13);
    plain.node("Relu", {"image"}, "r");
    const std::string runs = plain.write(dir, "runs");
    fixtures::host_guard h;
    ::cls_pred::cls_pred p(fixtures::config({}, {}), std::vector<std::string>{"--net", runs, "--data_size", "8",
                                                                                 "--force_cpu", "1"});
    p.init_caffe();
    EXPECT_EQ(p._caffe_net->engine(), "native");
    // Searches the info lines for the bare engine name, wider than the full phrase above, so
    // another wording of the fallback would be noticed too.
    for (const auto& t : h.host->texts(log_level::info)) EXPECT_EQ(t.find("engine onnx"), std::string::npos) << t;
  }
  fixtures::host_guard h;
  ::cls_pred::cls_pred p(fixtures::config({}, {}), options);
  // Naming native explicitly turns the fallback off: init_caffe must now fail with native's own
  // message for the model that loaded above.
  p.set_arg(engine_field, std::string("native"));
  const std::string message = fixtures::error_of([&] { p.init_caffe(); });
  EXPECT_NE(message.find("node 'p_node' (AveragePool)"), std::string::npos) << message;
  EXPECT_NE(message.find("with engine native"), std::string::npos) << message;

  // The tool's --check names the engine that loaded it.
  std::string classes;
  // The pooling gives (8 + 2 - 3) / 2 + 1 = 4 positions per axis, so the model has 3 * 4 * 4 = 48
  // outputs, and the config lists one class for each.
  for (int k = 0; k < 48; ++k) classes += fmt::format("{}\"c{}\"", k ? ", " : "", k);
  const fs::path config = dir.path / "model.json", images = dir.path / "images";
  // The directory exists but stays empty, which is why the tool is called with --allow-empty.
  fs::create_directories(images);
  // The unnamed stream is closed at the end of the statement, so the config is fully on disk
  // before the tool starts.
  std::ofstream(config) << "{\"classes\": [" << classes << "], \"default_threshold\": 0, \"args\": {\"--net\": \""
                        << file << "\", \"--data_size\": 8, \"--force_cpu\": 1}}";
  const auto checked = fixtures::run_tool({"--model_config", config.string(), "--img_dir", images.string(), "--pred_dir",
                                           (dir.path / "out").string(), "--check", "--allow-empty"},
                                          dir.path, {{engine_env, ""}});
  EXPECT_EQ(checked.status, 0) << checked.err;
  // The engine that was used goes to the tool's output, while the line about the fallback goes to
  // its error stream.
  EXPECT_NE(checked.out.find("(engine onnx)"), std::string::npos) << checked.out;
  EXPECT_NE(checked.err.find("loaded with engine onnx"), std::string::npos) << checked.err;
}

}  // namespace
