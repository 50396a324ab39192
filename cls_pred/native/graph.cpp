/*
 * Turns a Caffe network definition into the graph the planner runs. make_graph walks the layers in
 * file order, resolves each bottom to the latest value written under that blob name, and asks
 * infer for the shapes of the tops, so a layer that doesn't fit is rejected before any kernel is
 * made. It then walks back from the requested output to drop the layers it doesn't need, counts
 * the readers that remain, and marks activations and per-channel factors that can run inside an
 * earlier node. Those steps depend on their order: folding relies on reader counts taken after the
 * pruning. The small predicates and window helpers serve both this pass and the planner.
 */
#include "cls_pred/native/graph.h"

#include <map>
#include <stdexcept>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "cls_pred/caffe/shapes.h"
#include "cls_pred/native/affine.h"
#include "cls_pred/errors.h"

namespace cls_pred::native {
namespace {

// What an error message needs to name the layer at hand. It holds references, so it must not
// outlive the network and source string passed to make_graph.
struct context {
  const std::string& source;
  const caffe_pb::LayerParameter& layer;
  [[noreturn]] void fail(const std::string& what) const {
    throw error(fmt::format("{}: layer '{}' ({}): {}", source, layer.name(), layer.type(), what));
  }
  // A shape rule's misfit, named as this layer's.
  template <class f_t>
  auto checked(const f_t& f) const {
    // The shape rules throw std::invalid_argument without knowing which layer they serve; fail
    // adds that and never returns, so each path either yields f's result or throws.
    try {
      return f();
    } catch (const std::invalid_argument& e) {
      fail(e.what());
    }
  }
};

// A negative axis counts from the end: of 4 axes, -1 becomes 3, while 4 and -5 are both rejected.
int axis_of(const context& c, int axis, std::size_t rank) {
  const int r = static_cast<int>(rank);
  const int a = axis < 0 ? axis + r : axis;
  if (a < 0 || a >= r) c.fail(fmt::format("axis {} outside a blob of {} axes", axis, r));
  return a;
}

// The output shape of a layer with one top, or an error saying why its parameters, blobs or
// bottoms don't fit. The planner indexes axes and blobs on the strength of these checks, so a new
// branch should reject whatever its kernel code takes for granted.
shape infer_one(const context& c, const std::vector<shape>& in) {
  const auto& l = c.layer;
  const std::string& t = l.type();
  // The branches that call this go on to read the axes as N, C, H, W, so it must run before any
  // in[0][2] or in[0][3].
  auto need4 = [&] {
    if (in[0].size() != 4) c.fail(fmt::format("needs a 4-axis input, got {} axes", in[0].size()));
  };
  if (t == "Convolution" || t == "Deconvolution") {
    need4();
    const auto& p = l.convolution_param();
    const window w = conv_window(p);
    const std::int64_t group = p.group();
    // The test of group comes before the two remainders, so a group of 0 is reported instead of
    // dividing by it.
    if (p.num_output() == 0 || group <= 0 || p.num_output() % group || in[0][1] % group)
      c.fail(fmt::format("num_output {} and {} input channels do not divide into group {}", p.num_output(),
                         in[0][1], group));
    const bool deconv = t == "Deconvolution";
    const auto out = deconv ? caffe::caffe_deconv_out : caffe::caffe_conv_out;
    const std::int64_t oh = out(in[0][2], w.kh, w.sh, w.ph, w.dh);
    const std::int64_t ow = out(in[0][3], w.kw, w.sw, w.pw, w.dw);
    if (oh <= 0 || ow <= 0)
      c.fail(fmt::format("{} larger than its {} x {} {}", deconv ? "padding" : "kernel", in[0][2], in[0][3],
                         deconv ? "output" : "input"));
    return {in[0][0], p.num_output(), oh, ow};
  }
  if (t == "Pooling") {
    need4();
    const auto& p = l.pooling_param();
    if (p.pool() == caffe_pb::PoolingParameter::STOCHASTIC) c.fail("STOCHASTIC pooling is not supported");
    const window w = pool_window(p, in[0]);
    const bool ceil = p.round_mode() == caffe_pb::PoolingParameter::CEIL;
    // The same function gives the planner its end padding, with the same arguments; both sides
    // must keep agreeing on them or the kernel's output size would differ from this shape.
    const std::int64_t oh = caffe::caffe_pool_axis(in[0][2], w.kh, w.sh, w.ph, ceil).out;
    const std::int64_t ow = caffe::caffe_pool_axis(in[0][3], w.kw, w.sw, w.pw, ceil).out;
    if (oh <= 0 || ow <= 0) c.fail(fmt::format("window larger than its {} x {} input", in[0][2], in[0][3]));
    return {in[0][0], in[0][1], oh, ow};
  }
  if (t == "InnerProduct") {
    const auto& p = l.inner_product_param();
    const int axis = axis_of(c, p.axis(), in[0].size());
    if (p.num_output() == 0) c.fail("num_output is 0");
    // Axes before `axis` stay and the rest collapse into num_output: 1 x 512 x 7 x 7 with axis 1
    // and 4096 outputs gives 1 x 4096.
    shape out(in[0].begin(), in[0].begin() + axis);
    out.push_back(p.num_output());
    return out;
  }
  if (t == "Concat") {
    const auto& p = l.concat_param();
    // concat_dim is the older way to name the axis and counts only when axis is not set;
    // planner::concat_axis makes the same choice.
    const int axis = axis_of(c, p.has_axis() ? p.axis() : static_cast<int>(p.concat_dim()), in[0].size());
    shape out = in[0];
    for (std::size_t i = 1; i < in.size(); ++i) {
      shape a = in[i], b = in[0];
      if (a.size() != b.size()) c.fail("inputs of different ranks");
      // Zeroing the joined axis in both copies lets one comparison cover all the other axes. So 1
      // x 64 x 56 x 56 and 1 x 32 x 56 x 56 match, and the output gets 96 channels.
      a[axis] = b[axis] = 0;
      if (a != b) c.fail(fmt::format("input {} has shape {} where {} is expected outside axis {}",
                                     i, fmt::join(in[i], " x "), fmt::join(in[0], " x "), axis));
      out[axis] += in[i][axis];
    }
    return out;
  }
  if (t == "Softmax") {
    axis_of(c, l.softmax_param().axis(), in[0].size());
    return in[0];
  }
  if (t == "Permute") {
    const auto& order = l.permute_param().order();
    shape out;
    std::vector<bool> seen(in[0].size(), false);
    for (auto a : order) {
      // No axis out of range and none twice; with the length check after the loop, that makes the
      // order a full permutation. For example, order 0, 2, 3, 1 turns 1 x 3 x 224 x 200 into 1 x
      // 224 x 200 x 3.
      if (a >= in[0].size() || seen[a]) c.fail(fmt::format("order {} is not an order of {} axes", fmt::join(order, ", "), in[0].size()));
      seen[a] = true;
      out.push_back(in[0][a]);
    }
    if (out.size() != in[0].size()) c.fail(fmt::format("order {} is not an order of {} axes", fmt::join(order, ", "), in[0].size()));
    return out;
  }
  if (t == "MatMul") {
    if (in.size() != 2) c.fail("needs two bottoms");
    const shape& a = in[0];
    const shape& b = in[1];
    if (a.size() != b.size() || a.size() < 2 || a.back() != b[b.size() - 2])
      c.fail(fmt::format("multiplies {} by {}", fmt::join(a, " x "), fmt::join(b, " x ")));
    shape out(a.size());
    for (std::size_t i = 0; i + 2 < a.size(); ++i) {
      // Axes before the last two broadcast: they must be equal or one of them 1. For example, 8 x
      // 1 x 4 x 5 by 1 x 3 x 5 x 6 gives 8 x 3 x 4 x 6.
      if (a[i] != b[i] && a[i] != 1 && b[i] != 1) c.fail(fmt::format("multiplies {} by {}", fmt::join(a, " x "), fmt::join(b, " x ")));
      out[i] = std::max(a[i], b[i]);
    }
    out[a.size() - 2] = a[a.size() - 2], out.back() = b.back();
    return out;
  }
  if (t == "LayerNorm") {
    const std::int64_t n = in[0].back();
    if (l.blobs_size() != 2 || l.blobs(0).data_size() != n || l.blobs(1).data_size() != n)
      c.fail(fmt::format("needs two blobs of {} values (scale and shift)", n));
    return in[0];
  }
  // Written as a negated <= so that a NaN bound fails too. A valid Clip falls through to the
  // element-wise case below, which returns its shape.
  if (t == "Clip" && !(l.clip_param().min() <= l.clip_param().max()))
    c.fail(fmt::format("its min {} is above its max {}", l.clip_param().min(), l.clip_param().max()));
  if (t == "ReLU" || t == "Dropout" || t == "LRN" || is_elementwise(t)) {
    if (t == "LRN") {
      need4();
      if (l.lrn_param().local_size() % 2 == 0) c.fail("local_size must be odd");
    }
    return in[0];
  }
  if (is_affine(l)) {
    // With statistics taken from its own input, the layer has no stored factors to check, only the
    // axes they span.
    if (l.type() == "BatchNorm" && !global_stats(l)) {
      c.checked([&] { return affine_span(l, in[0]); });
    } else if (in.size() > 1) {
      if (l.type() == "BatchNorm" || in.size() > 2) c.fail(fmt::format("has {} bottoms", in.size()));
      // With a second bottom the factor is a value of the network, known only at run time, so just
      // its shape can be checked here.
      c.checked([&] { return affine_span(l, in[0], &in[1]); });
      if (l.type() == "Scale" && l.scale_param().bias_term())
        c.checked([&] {
          // The factor comes from the second bottom, so blob 0 is the bias here, one value for
          // each position of the span.
          const shape span = affine_span(l, in[0], &in[1]);
          if (l.blobs_size() < 1 || l.blobs(0).data_size() != count(span))
            throw std::invalid_argument(fmt::format("its bias blob must hold {} values", count(span)));
          return span;
        });
    } else {
      // Called for its checks alone: the factors are dropped here and computed again when the
      // layer is folded or planned.
      c.checked([&] { return affine_of(l, in[0]); });
    }
    return in[0];
  }
  if (t == "PReLU") {
    if (in[0].size() < 2) c.fail("needs a bottom with a channel axis");
    const std::int64_t n = l.prelu_param().channel_shared() ? 1 : in[0][1];
    if (l.blobs_size() < 1 || l.blobs(0).data_size() != n)
      c.fail(fmt::format("needs a weight blob of {} values", n));
    return in[0];
  }
  if (t == "Eltwise") {
    const auto& p = l.eltwise_param();
    if (in.size() < 2) c.fail("needs at least two bottoms");
    for (std::size_t i = 1; i < in.size(); ++i)
      if (in[i] != in[0])
        c.fail(fmt::format("bottom {} has shape {} where {} is expected", i, fmt::join(in[i], " x "),
                           fmt::join(in[0], " x ")));
    // Coefficients are all or nothing: none, or exactly one for each bottom, and only for SUM.
    if (p.coeff_size() && (p.operation() != caffe_pb::EltwiseParameter::SUM || p.coeff_size() != l.bottom_size()))
      c.fail(fmt::format("takes one coeff per bottom, for SUM only ({} given)", p.coeff_size()));
    return in[0];
  }
  if (t == "Flatten") {
    const auto& p = l.flatten_param();
    const int axis = axis_of(c, p.axis(), in[0].size()), end = axis_of(c, p.end_axis(), in[0].size());
    if (end < axis) c.fail(fmt::format("end_axis {} comes before axis {}", p.end_axis(), p.axis()));
    return caffe::caffe_flatten_shape(in[0], axis, end);
  }
  if (t == "Reshape") {
    const auto& p = l.reshape_param();
    const shape dims(p.shape().dim().begin(), p.shape().dim().end());
    return c.checked([&] { return caffe::caffe_reshape_shape(in[0], dims, p.axis(), p.num_axes()); });
  }
  if (t == "ArgMax") {
    const auto& p = l.argmax_param();
    const std::int64_t k = p.top_k();
    if (p.has_axis()) {
      const int axis = axis_of(c, p.axis(), in[0].size());
      if (k < 1 || k > in[0][axis]) c.fail(fmt::format("top_k {} outside the {} values of axis {}", k, in[0][axis], axis));
      shape out = in[0];
      out[axis] = k;
      return out;
    }
    if (k < 1 || k > count(in[0], 1)) c.fail(fmt::format("top_k {} outside the {} values of a sample", k, count(in[0], 1)));
    // Without an axis the whole sample is searched, and the result has at least 3 axes: N, then 1
    // or 2 (with out_max_val), then top_k, then ones. A 2 x 1000 input with top_k 5 gives 2 x 1 x
    // 5; a 4-axis input gets a trailing 1.
    shape out(std::max<std::size_t>(in[0].size(), 3), 1);
    out[0] = in[0][0];
    out[1] = p.out_max_val() ? 2 : 1;
    out[2] = k;
    return out;
  }
  c.fail(fmt::format("the native engine does not run this type; it runs {}", fmt::join(native_layer_types(), ", ")));
}

// One shape per top: Split's tops are its bottom, Slice's the parts of one axis.
std::vector<shape> infer(const context& c, const std::vector<shape>& in) {
  // The result must hold exactly one shape for each top, since make_graph indexes it by top. Types
  // with a variable number of tops are handled here; the check before infer_one holds the others
  // to one.
  const auto& l = c.layer;
  if (l.type() == "Const") {
    if (l.blobs_size() != 1 || l.top_size() != 1) c.fail("needs one blob and one top");
    const auto& d = l.blobs(0).shape().dim();
    const shape s(d.begin(), d.end());
    if (count(s) != l.blobs(0).data_size()) c.fail("its blob holds other than its shape's values");
    return {s};
  }
  if (l.type() == "Split") return std::vector<shape>(static_cast<std::size_t>(l.top_size()), in[0]);
  if (l.type() == "Slice") {
    const auto& p = l.slice_param();
    // slice_dim is used only when it is set and axis is not; with neither, axis keeps its default.
    // planner::slice repeats this rule and must stay in step.
    const int axis = axis_of(c, p.has_axis() || !p.has_slice_dim() ? p.axis() : static_cast<int>(p.slice_dim()), in[0].size());
    const shape points(p.slice_point().begin(), p.slice_point().end());
    const shape bounds = c.checked([&] { return caffe::caffe_slice_bounds(in[0][axis], points, l.top_size(), axis); });
    std::vector<shape> out;
    for (int i = 0; i < l.top_size(); ++i) {
      out.push_back(in[0]);
      // Top i runs from bounds[i] to bounds[i + 1], so there is one more bound than tops: bounds
      // 0, 1, 3 give tops of 1 and 2 along the axis.
      out.back()[axis] = bounds[i + 1] - bounds[i];
    }
    return out;
  }
  if (l.top_size() != 1) c.fail(fmt::format("has {} tops, where this type has one", l.top_size()));
  return {infer_one(c, in)};
}

}  // namespace

// ReLU is left out on purpose of the code around it: make_graph folds it through relu_slope, and
// the planner has its own step for it.
bool is_elementwise(const std::string& type) {
  for (const char* t : {"Sigmoid", "TanH", "AbsVal", "ELU", "BNLL", "Power", "Exp", "Log", "Clip", "GELU"})
    if (type == t) return true;
  return false;
}

// PROD and MAX qualify with any number of bottoms, SUM only with two and every given coeff equal
// to 1. Coeffs 1, -1 or a third bottom send a SUM to the planner's single weighted pass instead.
bool binary_eltwise(const caffe_pb::LayerParameter& l) {
  if (l.type() != "Eltwise") return false;
  const auto& p = l.eltwise_param();
  if (p.operation() != caffe_pb::EltwiseParameter::SUM) return true;
  for (float c : p.coeff())
    if (c != 1.f) return false;
  return l.bottom_size() == 2;
}

bool is_affine(const caffe_pb::LayerParameter& l) {
  return l.type() == "BatchNorm" || l.type() == "Scale" || l.type() == "Bias";
}

// `in` is the shape of the node's only bottom. make_graph uses this to decide whether a ReLU may
// fold into the node, and the planner to choose the kernel that runs that ReLU, so both must get
// the same answer.
bool channel_affine(const node& n, const shape& in) {
  const auto& l = *n.layer;
  if (n.folded || !is_affine(l) || n.in.size() != 1 || in.size() != 4) return false;
  if (l.type() == "BatchNorm") return global_stats(l);
  try {
    const shape span = affine_span(l, in);
    // Factors may vary along the channel axis only: a span of 1 x C x 1 x 1 or 1 x 1 x 1 x 1
    // passes, 1 x C x H x W does not.
    return span[0] == 1 && span[2] == 1 && span[3] == 1;
  } catch (const std::invalid_argument&) {
    return false;  // reported when planned
  }
}

// infer_one uses this list only to word its error. What runs is decided by the branches of infer
// and infer_one and by planner::dispatch, so a new type has to be added to those as well.
const std::vector<std::string>& native_layer_types() {
  static const std::vector<std::string> types = {
      "Input",   "Convolution", "Deconvolution", "Pooling", "InnerProduct", "ReLU",  "PReLU",   "LRN",
      "BatchNorm", "Scale",     "Bias",          "Eltwise", "Concat",       "Slice", "Split",   "Flatten",
      "Reshape", "Dropout",     "Softmax",       "ArgMax",  "Sigmoid",      "TanH",  "AbsVal",  "ELU",
      "BNLL",    "Power",       "Exp",           "Log",     "Clip",         "Permute", "GELU", "LayerNorm", "MatMul", "Const"};
  return types;
}

// The product of the axes from `from` on, and 1 when there are none, so an empty shape counts as
// one value. For 1 x 512 x 7 x 7 from axis 1 it is 25088.
std::int64_t count(const shape& s, std::size_t from) {
  std::int64_t n = 1;
  for (std::size_t i = from; i < s.size(); ++i) n *= s[i];
  return n;
}

window conv_window(const caffe_pb::ConvolutionParameter& p) {
  window w;
  // Setting either field of the height and width pair selects the pair over the repeated field.
  // Otherwise one repeated value serves both axes, two or more give height then width, and none
  // gives the fallback.
  auto pick = [](const auto& repeated, bool has_hw, std::int64_t h, std::int64_t wv, std::int64_t fallback,
                 std::int64_t& oh, std::int64_t& ow) {
    if (has_hw) {
      oh = h, ow = wv;
    } else if (repeated.size() == 1) {
      oh = ow = repeated[0];
    } else if (repeated.size() >= 2) {
      oh = repeated[0], ow = repeated[1];
    } else {
      oh = ow = fallback;
    }
  };
  pick(p.kernel_size(), p.has_kernel_h() || p.has_kernel_w(), p.kernel_h(), p.kernel_w(), 1, w.kh, w.kw);
  pick(p.stride(), p.has_stride_h() || p.has_stride_w(), p.stride_h(), p.stride_w(), 1, w.sh, w.sw);
  pick(p.pad(), p.has_pad_h() || p.has_pad_w(), p.pad_h(), p.pad_w(), 0, w.ph, w.pw);
  // Dilation has only the repeated form here, so the pair is switched off and its two values are
  // never read.
  pick(p.dilation(), false, 1, 1, 1, w.dh, w.dw);
  return w;
}

window pool_window(const caffe_pb::PoolingParameter& p, const shape& in) {
  window w;
  // Global pooling covers the whole input with one window, keeping stride 1 and pad 0 from the
  // defaults. `in` must have 4 axes, which infer_one checks first.
  if (p.global_pooling()) {
    w.kh = in[2], w.kw = in[3];
  } else if (p.has_kernel_h() || p.has_kernel_w()) {
    w.kh = p.kernel_h(), w.kw = p.kernel_w();
  } else {
    w.kh = w.kw = p.kernel_size();
  }
  if (!p.global_pooling()) {
    if (p.has_stride_h() || p.has_stride_w()) w.sh = p.stride_h(), w.sw = p.stride_w();
    else w.sh = w.sw = p.stride();
    if (p.has_pad_h() || p.has_pad_w()) w.ph = p.pad_h(), w.pw = p.pad_w();
    else w.ph = w.pw = p.pad();
  }
  return w;
}

graph make_graph(const caffe_pb::NetParameter& net, std::array<int, 4> input, const std::string& output,
                 const std::string& source) {
  // Later steps rely on this: layer 0 skips infer and takes the caller's shape, and its single top
  // becomes value 0, which is what graph::input stays at.
  if (net.layer_size() == 0 || net.layer(0).type() != "Input" || net.layer(0).top_size() != 1)
    throw error(fmt::format("{}: the network does not begin with an Input layer of one top", source));
  graph g;
  std::vector<node> all;
  std::map<std::string, int> current;  // a blob name's latest value
  std::map<std::string, int> by_layer;  // a layer name's first top
  auto add_value = [&](shape s, int producer) {
    g.shapes.push_back(std::move(s));
    g.producer.push_back(producer);
    return static_cast<int>(g.shapes.size()) - 1;
  };
  for (int i = 0; i < net.layer_size(); ++i) {
    const auto& l = net.layer(i);
    const context c{source, l};
    node n;
    // The node points into `net`, so the network must outlive the graph and its layers must not be
    // moved or reallocated.
    n.layer = &l;
    std::vector<shape> in;
    for (const auto& b : l.bottom()) {
      // Bottoms are looked up before this layer's tops are recorded, so an in-place layer reads
      // the earlier value and writes a new one.
      const auto it = current.find(b);
      if (it == current.end()) c.fail(fmt::format("bottom '{}' is produced by no layer before it", b));
      n.in.push_back(it->second);
      in.push_back(g.shapes[it->second]);
    }
    std::vector<shape> out;
    if (i == 0) {
      out = {{input[0], input[1], input[2], input[3]}};
    } else {
      if (in.empty() && l.type() != "Const") c.fail("has no bottom");
      if (l.top_size() == 0) c.fail("has no top");
      out = infer(c, in);
    }
    for (int k = 0; k < l.top_size(); ++k) {
      const std::string& t = l.top(k);
      const int v = add_value(out[k], static_cast<int>(all.size()));
      n.out.push_back(v);
      // From here on the blob name means this value. Layers already read keep the number of the
      // older one.
      current[t] = v;
    }
    // emplace keeps the first entry, so if two layers share a name, the earlier one answers to it.
    by_layer.emplace(l.name(), n.out[0]);
    all.push_back(std::move(n));
  }
  // A layer's own output first, as OpenCV reads it: a convolution's result before the in-place
  // ReLU that follows it; then the blob of that name as the network leaves it.
  const auto named = by_layer.find(output);
  const auto top = current.find(output);
  if (named != by_layer.end()) g.output = named->second;
  else if (top != current.end()) g.output = top->second;
  else throw error(fmt::format("{}: no blob or layer '{}' to read the result from", source, output));

  // Only what the output needs, in the file's order.
  std::vector<bool> needed(g.shapes.size(), false), keep(all.size(), false);
  needed[g.output] = true;
  // One backward pass is enough, because a bottom can only come from an earlier layer: by the time
  // a node is reached, all its readers have been visited.
  for (int i = static_cast<int>(all.size()) - 1; i >= 0; --i) {
    bool any = false;
    for (int v : all[i].out) any = any || needed[v];
    if (!any) continue;
    keep[i] = true;
    for (int v : all[i].in) needed[v] = true;
  }
  // Node 0 must remain the Input layer even when the output doesn't depend on it, as with a result
  // built from Const layers alone.
  keep[0] = true;
  std::vector<int> new_index(all.size(), -1);
  for (std::size_t i = 0; i < all.size(); ++i)
    if (keep[i]) {
      new_index[i] = static_cast<int>(g.nodes.size());
      g.nodes.push_back(std::move(all[i]));
    }
  // Values keep their numbers, so node inputs and outputs stay valid; only node indices shift.
  // Values of dropped nodes get producer -1.
  for (auto& p : g.producer) p = p >= 0 ? new_index[p] : -1;
  // Counted over the kept nodes only, so a reader that was dropped doesn't stop a fold.
  g.consumers.assign(g.shapes.size(), 0);
  for (const auto& n : g.nodes)
    for (int v : n.in) ++g.consumers[v];

  // BatchNorm, Scale and Bias of a convolution's or inner product's result that nobody else reads
  // fold into its weights and bias (per output channel, before any ReLU); a ReLU after that runs
  // inside it too, as does a plain ReLU after such a layer that runs alone (DenseNet's
  // normalisation of a concatenation).
  auto target_of = [&](int v) -> int {
    // The node that value v's reader may fold into, or -1. A second reader, or v being the
    // requested output, rules it out, because folding means v's own contents are never produced.
    const int p = g.producer[v];
    if (p < 0 || g.consumers[v] != 1 || v == g.output) return -1;
    const node& before = g.nodes[p];
    // A folded node passes on its target, so `into` is always a node that really runs. In
    // convolution, BatchNorm, Scale, ReLU, the last three all point at the convolution.
    const int t = before.folded ? before.into : p;
    return before.folded && before.layer->type() == "ReLU" ? -1 : t;
  };
  for (std::size_t i = 0; i < g.nodes.size(); ++i) {
    node& n = g.nodes[i];
    const std::string& type = n.layer->type();
    const bool relu = type == "ReLU";
    // Only factors known now can fold: a second bottom or a BatchNorm on its own input's
    // statistics yields them at run time.
    if (!relu && !(is_affine(*n.layer) && n.in.size() == 1 && (type != "BatchNorm" || global_stats(*n.layer))))
      continue;
    const int t = target_of(n.in[0]);
    if (t < 0) continue;
    node& into = g.nodes[t];
    const std::string& tt = into.layer->type();
    // The ReLU comes after the folded factors, so once a node has one, nothing further may fold
    // into it.
    if (into.relu_slope) continue;
    if (relu) {
      const float slope = n.layer->relu_param().negative_slope();
      const bool kernel = tt == "Convolution" || tt == "InnerProduct" || tt == "Deconvolution" || binary_eltwise(*into.layer);
      // Beyond the kernels above, only a per-channel normalisation takes a ReLU, and only with
      // slope 0, as oneDNN's fused ReLU has no negative slope.
      if (!kernel && !(slope == 0.f && into.in.size() == 1 && channel_affine(into, g.shapes[into.in[0]]))) continue;
      into.relu_slope = slope;
    } else {
      // Factors fold per output channel, which must be axis 1. An inner product's outputs are on
      // its last axis, so that holds only when its result has 2 axes.
      const bool plain_ip = tt == "InnerProduct" && g.shapes[into.out[0]].size() == 2;
      if (tt != "Convolution" && !plain_ip) continue;
      const std::int64_t channels = g.shapes[into.out[0]][1];
      std::vector<float> scale, shift;
      // Factors that per_channel cannot express as one scale and shift for each channel stay in a
      // layer of their own.
      if (!per_channel(affine_of(*n.layer, g.shapes[n.in[0]]), channels, scale, shift)) continue;
      if (into.post_scale.empty()) {
        into.post_scale = std::move(scale);
        into.post_shift = std::move(shift);
      } else {
        for (std::int64_t ch = 0; ch < channels; ++ch) {
          // Composes the new factors with those already folded; the scale and shift must be
          // applied in layer order. After 2x + 1, a layer with scale 3 and shift 4 gives 6x + 7:
          // scale 2 * 3, shift 1 * 3 + 4.
          into.post_scale[ch] *= scale[ch];
          into.post_shift[ch] = into.post_shift[ch] * scale[ch] + shift[ch];
        }
      }
    }
    // The node stays in the list so indices hold; the planner gives its output the same buffer as
    // its input instead of making a step.
    n.folded = true;
    n.into = t;
  }
  return g;
}

}  // namespace cls_pred::native
