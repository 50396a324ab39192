#include "cls_pred/native/model.h"

#include <omp.h>

#include <algorithm>
#include <climits>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <map>
#include <mutex>
#include <set>
#include <tuple>
#include <utility>
#include <vector>

#include <fmt/format.h>
#include <oneapi/dnnl/dnnl.hpp>
#include <oneapi/dnnl/dnnl_debug.h>

#include "cls_pred/caffe/shapes.h"
#include "cls_pred/common/key_hash.h"
#include "cls_pred/errors.h"
#include "cls_pred/native/affine.h"
#include "cls_pred/native/calibration.h"
#include "cls_pred/native/fusion.h"
#include "cls_pred/native/geometry.h"
#include "cls_pred/native/graph.h"
#include "cls_pred/native/plain_ops.h"

namespace cls_pred::native {

using dnnl::memory;
using dims = memory::dims;
using tag = memory::format_tag;
using dt = memory::data_type;

namespace {

struct value_info {
  memory::desc desc;
  int root = -1;           // the value whose buffer this one lives in
  bool dedicated = false;  // a zero border that must survive: a buffer of its own
  bool part = false;       // a window into its root's buffer (strided, or at an offset)
  std::size_t offset = 0;  // bytes into the root's buffer
  float step = 1.f;        // an int8 value's real value is its integer times this
  int first = INT_MAX, last = -1;
};

struct step {
  dnnl::primitive prim;                       // empty for an operator of our own
  std::vector<std::pair<int, int>> values;    // (argument, value)
  std::vector<std::pair<int, memory>> fixed;  // (argument, weights shared by every runner)
  std::function<void(const float* const* in, float* out)> own;
  std::vector<int> own_in;
  int own_out = -1;
  std::string layer;  // the layer it computes (or feeds), for the listing of a plan
};

dims to_dims(const shape& s) { return dims(s.begin(), s.end()); }

// Axes run in order with the last one fastest, which is Caffe's flattening order.
tag plain_tag(std::size_t rank) {
  switch (rank) {
    case 1: return tag::a;
    case 2: return tag::ab;
    case 3: return tag::abc;
    case 4: return tag::abcd;
    default: return tag::abcde;
  }
}

// Row-major strides of `s`.
dims dense_strides(const shape& s) {
  dims st(s.size(), 1);
  for (std::size_t i = s.size(); i-- > 1;) st[i - 1] = st[i] * s[i];
  return st;
}

memory::desc plain_desc(const shape& s, dt type = dt::f32) {
  if (s.size() > 5) return memory::desc(to_dims(s), type, dense_strides(s));
  return memory::desc(to_dims(s), type, plain_tag(s.size()));
}

memory::desc with_type(const memory::desc& d, dt type) {
  memory::desc r = d;
  r.data.data_type = static_cast<dnnl_data_type_t>(type);
  return r;
}

bool is_int8(dt type) { return type == dt::s8 || type == dt::u8; }

const char* type_name(dt type) {
  switch (type) {
    case dt::bf16: return "bf16";
    case dt::s8: return "s8";
    case dt::u8: return "u8";
    case dt::s32: return "s32";
    default: return "f32";
  }
}

}  // namespace

// Weights in a kernel's layout, by layer, argument and layout: plans for other thread counts
// reuse them.
struct weights_store {
  struct entry {
    std::string layer;
    int arg;
    memory::desc desc;
    memory data;
  };
  std::vector<entry> entries;
  std::size_t bytes = 0;
  std::map<std::string, std::vector<float>> weight_max;  // by layer, per output channel
};

class model {
 public:
  int threads = 1;
  compute_type type = compute_type::float32;
  dnnl::engine eng{dnnl::engine::kind::cpu, 0};
  std::vector<value_info> values;
  std::vector<step> steps;
  int input = -1, output = -1;
  std::size_t input_count = 0, output_count = 0;
  std::size_t scratch_bytes = 0;
  std::size_t arena_bytes = 0;          // the one activation buffer a runner allocates
  std::vector<std::size_t> root_offset;  // per value: where its root's bytes begin in it
  std::vector<std::pair<int, int>> zero_before;  // (step, root): a zero border laid again before its first writer
  std::string source;
  struct observation {
    int step;  // the step after which the value is complete
    int value;
    std::string name;
  };
  std::vector<observation> observed;  // the network's values, for calibration
};

namespace {

// The channel-blocked layout with fast convolutions on this CPU (16 channels with AVX-512, 8
// with AVX2), asked of oneDNN: every activation uses it, so a concat's parts sit side by side as
// whole channel blocks. Left to choose, oneDNN 2.6 takes channels-last, whose parts interleave.
std::pair<tag, memory::dim> preferred_layout(const dnnl::engine& eng) {
  using namespace dnnl;
  // The wider block is tried first. The probe has 64 channels, a multiple of both 16 and 8, so
  // neither layout needs padded channels.
  for (auto [t, b] : {std::pair{tag::nChw16c, memory::dim{16}}, std::pair{tag::nChw8c, memory::dim{8}}}) {
    const memory::desc data({1, 64, 16, 16}, dt::f32, t);
    convolution_forward::desc d(prop_kind::forward_inference, algorithm::convolution_direct, data,
                                memory::desc({64, 64, 3, 3}, dt::f32, tag::any), data, {1, 1}, {1, 1}, {1, 1});
    // rfind with position 0 tests for a prefix: an implementation name that starts with "ref" is
    // oneDNN's slow reference kernel, so that layout is passed over.
    if (std::string(convolution_forward::primitive_desc(d, eng).impl_info_str()).rfind("ref", 0) != 0) return {t, b};
  }
  // With a block of 1 every channel count passes the `% block` tests for concatenations, so the
  // same code covers the planar layout.
  return {tag::nchw, 1};
}

// The name of a kernel oneDNN chose ("jit:avx512_core_bf16", "ref:any", ...).
std::string impl_name(const dnnl::primitive& p) {
  const char* text = nullptr;
  dnnl_primitive_desc_query(p.get_primitive_desc(), dnnl_query_impl_info_str, 0, &text);
  return text ? text : "";
}

struct planner {
  const graph& g;
  model& m;
  weights_store& store;
  const std::string& source;
  const precision& prec;
  tag act;
  memory::dim block;
  // oneDNN 2.6's fast int8 convolutions read and write channels-last tensors (blocked ones get
  // its reference kernels).
  static constexpr tag int8_layout = tag::nhwc;
  dnnl::stream st;
  std::vector<int> val;                                // graph value -> model value
  std::map<int, std::pair<int, memory::dim>> view_in;  // graph value -> (concat node, channel offset)
  std::map<int, int> concat_root;                      // concat node -> model value
  std::vector<char> low;      // per node: before the output layer, so in the reduced type
  std::vector<int> stored;    // per graph value: the value its buffer ends up holding (after folded layers)
  dt work = dt::f32;          // the type the node being planned computes in (f32 or bf16)
  bool int8_node = false;     // the node being planned runs in int8 (convolution, inner product, pooling)
  bool float_out = false;     // ... and gives real values (the output layer)
  int output_layer = -1;      // the last convolution or inner product on the way to the output
  std::string layer_name;     // the node being planned
  std::map<int, int> home;                             // concat node -> the concat whose buffer it is the start of
  std::set<std::tuple<int, int, memory::dim>> copied;  // (concat buffer, graph value, offset) copied there already
  std::map<int, fusion> fused;                         // node -> the element-wise layers it computes too
  std::vector<char> absorbed;                          // per node: computed inside the layer before it (or read through)
  std::map<int, int> factor_of;                        // Scale / Bias node -> the graph value its factor is read from

  planner(const graph& gr, model& mo, weights_store& ws, const std::string& src, const precision& p)
      : g(gr), m(mo), store(ws), source(src), prec(p), st(mo.eng), val(gr.shapes.size(), -1) {
    std::tie(act, block) = preferred_layout(m.eng);
    low = reduced_nodes();
    for (int v = g.output; g.producer[v] > 0;) {
      const node& n = g.nodes[g.producer[v]];
      const std::string& t = n.layer->type();
      if (t == "Convolution" || t == "InnerProduct") output_layer = g.producer[v];
      if (t == "Convolution" || t == "InnerProduct" || t == "Deconvolution" || n.in.size() != 1) break;
      v = n.in[0];
    }
    stored.resize(g.shapes.size());
    for (std::size_t v = 0; v < stored.size(); ++v) stored[v] = static_cast<int>(v);
    for (const node& n : g.nodes)
      if (n.folded)
        for (auto& v : stored)
          if (v == n.in[0]) v = n.out[0];
    // A layer and the element-wise layers it computes too write one value, named after the last.
    fused = fusions(g, block);
    absorbed.assign(g.nodes.size(), 0);
    for (const auto& [i, f] : fused) {
      std::set<int> inside{stored[g.nodes[i].out[0]]};
      for (int e : f.absorbed) {
        absorbed[e] = 1;
        inside.insert(g.nodes[e].out.begin(), g.nodes[e].out.end());
      }
      for (auto& v : stored)
        if (inside.count(v)) v = f.result;
    }
    // A Scale / Bias whose factor is a reshape, read by it alone, of a value that already has the
    // broadcast shape (squeeze-and-excitation's 1 x C x 1 x 1 reshaped to C) reads that value as
    // it is: the reshape would copy it to a planar layout and the binary back to the blocked one.
    for (std::size_t i = 0; i < g.nodes.size(); ++i) {
      const node& n = g.nodes[i];
      if (n.folded || !is_affine(*n.layer) || n.in.size() != 2 || g.consumers[n.in[1]] != 1) continue;
      const int p = g.producer[n.in[1]];
      if (p <= 0 || g.nodes[p].folded || n.in[1] == g.output) continue;
      const std::string& t = g.nodes[p].layer->type();
      if (t != "Reshape" && t != "Flatten") continue;
      const shape& second = g.shapes[n.in[1]];
      if (g.shapes[g.nodes[p].in[0]] != affine_span(*n.layer, g.shapes[n.in[0]], &second)) continue;
      absorbed[p] = 1;
      factor_of[static_cast<int>(i)] = g.nodes[p].in[0];
    }
  }

  // Nodes before the output layer (the last convolution, inner product or deconvolution on the
  // way to the output through layers of one input): the output layer and what follows it keep
  // float32, where the logits and their softmax are made.
  std::vector<char> reduced_nodes() const {
    std::vector<char> r(g.nodes.size(), 1);
    r[0] = 0;
    for (int v = g.output;;) {
      const int p = g.producer[v];
      if (p <= 0) break;
      const node& n = g.nodes[p];
      const std::string& t = n.layer->type();
      r[p] = 0;
      if (t == "Convolution" || t == "InnerProduct" || t == "Deconvolution" || n.in.size() != 1) break;
      v = n.in[0];
    }
    return r;
  }

  // The name calibration knows a graph value by: its layer's, with "#k" for its k-th top past the first.
  std::string value_name(int gv) const {
    const node& n = g.nodes[g.producer[gv]];
    const auto k = std::find(n.out.begin(), n.out.end(), gv) - n.out.begin();
    return k ? fmt::format("{}#{}", n.layer->name(), k) : n.layer->name();
  }

  // The int8 type and step of graph value gv from its calibrated range: u8 where it is never
  // negative, else s8.
  std::pair<dt, float> quantized(const node& n, int gv) const {
    const std::string name = value_name(stored[gv]);
    const auto it = prec.scales->ranges.find(name);
    if (it == prec.scales->ranges.end()) fail(n, fmt::format("the calibration has no range for its value '{}'", name));
    const value_range& r = it->second;
    float amax = r.clip;
    if (!(amax > 0)) amax = 1;  // zero on every image: any step keeps it
    return r.min >= 0 ? std::pair{dt::u8, amax / 255} : std::pair{dt::s8, amax / 127};
  }

  // The steps of each output channel's s8 weights, from the calibration's largest |weight|.
  std::vector<float> weight_steps(const node& n, std::int64_t channels) const {
    const auto it = prec.scales->weight_max.find(n.layer->name());
    if (it == prec.scales->weight_max.end() || static_cast<std::int64_t>(it->second.size()) != channels)
      fail(n, fmt::format("the calibration has no weight scale for each of its {} output channels", channels));
    std::vector<float> steps;
    for (float w : it->second) steps.push_back(w > 0 ? w / 127 : 1.f);
    return steps;
  }

  void note_weight_max(const node& n, const std::vector<float>& w, std::int64_t channels,
                       const std::function<std::size_t(std::int64_t o, std::int64_t k)>& row) {
    const std::int64_t per = static_cast<std::int64_t>(w.size()) / channels;
    std::vector<float> most(static_cast<std::size_t>(channels), 0.f);
    for (std::int64_t o = 0; o < channels; ++o)
      for (std::int64_t k = 0; k < per; ++k) most[o] = std::max(most[o], std::abs(w[row(o, k)]));
    store.weight_max[n.layer->name()] = std::move(most);
  }

  [[noreturn]] void fail(const node& n, const std::string& what) const {
    throw error(fmt::format("{}: layer '{}' ({}): {}", source, n.layer->name(), n.layer->type(), what));
  }

  int add(const memory::desc& d) {
    value_info v;
    v.desc = d;
    v.root = static_cast<int>(m.values.size());
    m.values.push_back(v);
    return v.root;
  }
  int alias(int of, const memory::desc& d, bool part = true, std::size_t offset = 0) {
    const int v = add(d);
    m.values[v].root = m.values[of].root;
    m.values[v].step = m.values[of].step;
    m.values[v].part = part;
    m.values[v].offset = offset;
    return v;
  }
  // The same bytes under another shape: a dense value reshaped.
  int view(int of, const memory::desc& d) {
    if (m.values[of].desc == d) return of;
    return alias(of, d, false, m.values[of].offset);
  }
  memory::desc act_desc(const shape& s) const {
    return s.size() == 4 ? memory::desc(to_dims(s), work, act) : plain_desc(s, work);
  }

  int push(step s) {
    if (s.layer.empty()) s.layer = layer_name;
    const int index = static_cast<int>(m.steps.size());
    auto touch = [&](int v) {
      value_info& r = m.values[m.values[v].root];
      r.first = std::min(r.first, index);
      r.last = std::max(r.last, index);
    };
    for (const auto& [arg, v] : s.values) touch(v);
    for (int v : s.own_in) touch(v);
    if (s.own_out >= 0) touch(s.own_out);
    m.steps.push_back(std::move(s));
    return index;
  }

  // Has to be called for each primitive that is pushed: the runner passes one shared scratchpad to
  // all of them, and its size is the maximum seen here.
  template <class pd_t>
  void note_scratch(const pd_t& pd) {
    m.scratch_bytes = std::max(m.scratch_bytes, pd.scratchpad_desc().get_size());
  }

  static dnnl::primitive_attr attr(std::optional<float> relu, const std::vector<eltwise_fn>& then = {}) {
    dnnl::primitive_attr a;
    a.set_scratchpad_mode(dnnl::scratchpad_mode::user);
    if (relu || !then.empty()) {
      dnnl::post_ops po;
      if (relu) po.append_eltwise(1.f, dnnl::algorithm::eltwise_relu, *relu, 0.f);
      for (const eltwise_fn& f : then) po.append_eltwise(1.f, f.alg, f.alpha, f.beta);
      a.set_post_ops(po);
    }
    return a;
  }

  int index_of(const node& n) const { return static_cast<int>(&n - g.nodes.data()); }
  // The element-wise functions node n computes after its own ReLU, and the graph value it writes.
  std::pair<std::vector<eltwise_fn>, int> post_of(const node& n) const {
    const auto it = fused.find(index_of(n));
    if (it == fused.end()) return {{}, n.out[0]};
    return {it->second.post, it->second.result};
  }

  // v in layout d (an int8 layout with integer step `step`), through a reorder when it is not in
  // it already.
  int as(int v, const memory::desc& d, float step = 1.f) {
    if (m.values[v].desc == d && m.values[v].step == step) return v;
    const int out = add(d);
    m.values[out].step = step;
    reorder_into(v, out);
    return out;
  }
  // A reorder rescales between int8 steps (and to and from real values, whose step is 1).
  void reorder_into(int from, int to) {
    dnnl::primitive_attr a = attr({});
    const float scale = m.values[from].step / m.values[to].step;
    if (scale != 1.f) a.set_output_scales(0, {scale});
    dnnl::reorder::primitive_desc pd(m.eng, m.values[from].desc, m.eng, m.values[to].desc, a);
    note_scratch(pd);
    step s;
    s.prim = dnnl::reorder(pd);
    s.values = {{DNNL_ARG_FROM, from}, {DNNL_ARG_TO, to}};
    push(std::move(s));
  }
  // v as a dense tensor for an operator of the node's type: int8 values become real values
  // where the node computes in float32.
  int dense(int v) {
    const memory::desc& d = m.values[v].desc;
    const dt type = work == dt::f32 ? dt::f32 : d.data_type();
    if (!m.values[v].part) return d.data_type() == type ? v : as(v, with_type(d, type));
    const dims extent = d.dims();  // one vector: dims() gives a new one each call
    return as(v, extent.size() == 4 ? memory::desc(extent, type, act) : plain_desc(shape(extent.begin(), extent.end()), type));
  }

  // Where node output `gv` goes: its part of a concat's buffer, or a buffer of its own. With one
  // image, a part that starts at a channel block is itself a dense tensor in the same layout.
  // (A part of a concat takes the concat's type and int8 step.)
  int output_of(int gv, const memory::desc& own, float step = 1.f) {
    const auto it = view_in.find(gv);
    if (it == view_in.end()) {
      const int v = add(own);
      m.values[v].step = step;
      return v;
    }
    const auto [concat, offset] = it->second;
    const int root = concat_value(concat);
    const shape& s = g.shapes[gv];
    const dt type = m.values[root].desc.data_type();
    const std::size_t bytes = static_cast<std::size_t>(offset * s[2] * s[3]) * memory::data_type_size(type);
    const int v = alias(root, memory::desc(to_dims(s), type, act), false, bytes);
    return v;
  }
  // A concat's buffer, in the type of its node: in int8 one step for every part, from the range
  // of the whole.
  int concat_value(int concat) {
    const auto it = concat_root.find(concat);
    if (it != concat_root.end()) return it->second;
    const node& n = g.nodes[concat];
    const shape& s = g.shapes[n.out[0]];
    const auto h = home.find(concat);
    // The first channels of the longest concatenation it begins: for one image, a dense tensor.
    if (h != home.end() && h->second != concat)
      return concat_root[concat] = alias(concat_value(h->second), act_desc(s), false, 0);
    bool blocks = s.size() == 4 && concat_axis(n) == 1;
    for (int gv : n.in) blocks = blocks && g.shapes[gv][1] % block == 0;
    dt type = dt::f32;
    float step = 1.f;
    if (low[concat] && prec.type == compute_type::bfloat16) type = dt::bf16;
    const bool int8_concat = int8_parts(concat);
    if (int8_concat) std::tie(type, step) = quantized(n, n.out[0]);
    // Parts that do not start at a channel block go into a planar buffer.
    const int root = add(int8_concat ? memory::desc(to_dims(s), type, int8_layout)
                         : blocks    ? memory::desc(to_dims(s), type, act)
                                     : plain_desc(s, type));
    m.values[root].step = step;
    return concat_root[concat] = root;
  }

  // `scales` (with `mask`) multiply the weights on their way into an int8 layout.
  memory weights(const node& n, int arg, const float* data, const memory::desc& user, const memory::desc& want,
                 int mask = 0, const std::vector<float>& scales = {}) {
    for (const auto& e : store.entries)
      if (e.layer == n.layer->name() && e.arg == arg && e.desc == want) return e.data;
    memory u(user, m.eng, const_cast<float*>(data));
    memory w(want, m.eng);
    dnnl::primitive_attr a;
    if (!scales.empty()) a.set_output_scales(mask, scales);
    dnnl::reorder(dnnl::reorder::primitive_desc(m.eng, user, m.eng, want, a)).execute(st, u, w);
    st.wait();
    store.entries.push_back({n.layer->name(), arg, want, w});
    store.bytes += want.get_size();
    return w;
  }

  // A copy, because fold() changes the numbers in place and the network's own blobs must stay as
  // they are for further plans.
  static std::vector<float> values(const caffe_pb::BlobProto& b) { return {b.data().begin(), b.data().end()}; }

  // Checks that the blob exists and has the expected count before a caller hands its raw pointer
  // to oneDNN, which sees a pointer and a shape but no length.
  const caffe_pb::BlobProto& blob(const node& n, int i, std::int64_t expected) const {
    const auto& l = *n.layer;
    if (l.blobs_size() <= i) fail(n, fmt::format("has {} weight blobs, needs at least {}", l.blobs_size(), i + 1));
    const auto& b = l.blobs(i);
    if (b.data_size() != expected)
      fail(n, fmt::format("weight blob {} holds {} values where its shape needs {}", i, b.data_size(), expected));
    return b;
  }

  // The values from `gv` back to the layer that writes it: the folded layers' outputs alias the
  // output of the convolution they run in.
  std::vector<int> chain(int gv) const {
    // For a convolution followed by a folded BatchNorm and a folded ReLU, starting at the ReLU's
    // output, this gives the ReLU's, the BatchNorm's and then the convolution's output. The last
    // entry is thus the value that a real step writes.
    std::vector<int> values{gv};
    while (g.producer[values.back()] >= 0 && g.nodes[g.producer[values.back()]].folded)
      values.push_back(g.nodes[g.producer[values.back()]].in[0]);
    return values;
  }

  // A concat along the channels in int8: its parts are copied in, oneDNN's int8 kernels writing
  // channels-last tensors only when dense.
  bool int8_parts(int concat) const {
    const node& n = g.nodes[concat];
    return low[concat] && prec.type == compute_type::int8 && g.shapes[n.out[0]].size() == 4 && concat_axis(n) == 1;
  }

  // The int8 concatenation that alone reads graph value gv (once), or -1.
  int int8_concat_reading(int gv) const {
    if (prec.type != compute_type::int8 || g.consumers[gv] != 1) return -1;
    for (std::size_t j = 1; j < g.nodes.size(); ++j) {
      const node& r = g.nodes[j];
      if (std::find(r.in.begin(), r.in.end(), gv) == r.in.end()) continue;
      return r.layer->type() == "Concat" && int8_parts(static_cast<int>(j)) ? static_cast<int>(j) : -1;
    }
    return -1;
  }

  // The concatenations along the channels whose parts all start at a channel block, of one image.
  bool block_concat(const node& n) const {
    if (n.layer->type() != "Concat" || g.shapes[n.out[0]].size() != 4 || concat_axis(n) != 1) return false;
    bool blocks = g.shapes[n.out[0]][0] == 1;
    for (int gv : n.in) blocks = blocks && g.shapes[gv][1] % block == 0;
    return blocks;
  }

  // The parts of a concatenation along the channels that their own layer writes in place. A
  // concatenation whose parts begin another's (DenseNet's, each layer's input the one before plus
  // a part) is that one's first channels: each part is written once into the largest, and every
  // concatenation of the chain is read from there without a copy.
  void choose_views() {
    std::vector<int> concats;
    for (std::size_t i = 0; i < g.nodes.size(); ++i)
      if (block_concat(g.nodes[i]) && !int8_parts(static_cast<int>(i))) concats.push_back(static_cast<int>(i));
    for (int i : concats) {
      const std::vector<int>& in = g.nodes[i].in;
      int h = i;
      // Shared buffers in float32 only: a reduced type gives each concatenation a type of its own.
      if (prec.type == compute_type::float32)
        for (int j : concats) {
        const std::vector<int>& longer = g.nodes[j].in;
        if (longer.size() > g.nodes[h].in.size() && std::equal(in.begin(), in.end(), longer.begin())) h = j;
      }
      home[i] = h;
    }
    // Per value, the concatenations of each home that read it.
    std::map<int, std::map<int, int>> reads;
    for (int i : concats)
      for (int gv : g.nodes[i].in) ++reads[gv][home[i]];
    for (int i : concats) {
      if (home[i] != i) continue;
      const node& n = g.nodes[i];
      memory::dim offset = 0;
      for (int gv : n.in) {
        const std::vector<int> values = chain(gv);
        const int p = g.producer[values.back()];
        const std::string type = p < 0 ? "" : g.nodes[p].layer->type();
        const bool writable = type == "Convolution" || type == "Pooling";
        // Read by this chain's concatenations alone, each holding it once at the same place; the
        // folded layers' outputs on the way by the next of them alone.
        bool once = reads[gv].size() == 1 && reads[gv].begin()->second == g.consumers[gv] &&
                    std::count(n.in.begin(), n.in.end(), gv) == 1;
        for (std::size_t k = 1; k < values.size(); ++k) once = once && g.consumers[values[k]] == 1;
        for (int v : values) once = once && v != g.output && !view_in.count(v);
        if (writable && once)
          for (int v : values) view_in[v] = {i, offset};
        offset += g.shapes[gv][1];
      }
    }
  }

  // The older `concat_dim` is used when `axis` is not set. A negative axis counts from the end: -3
  // with four axes becomes 1.
  int concat_axis(const node& n) const {
    const auto& p = n.layer->concat_param();
    const int axis = p.has_axis() ? p.axis() : static_cast<int>(p.concat_dim());
    return axis < 0 ? axis + static_cast<int>(g.shapes[n.out[0]].size()) : axis;
  }

  // Weights and bias with the BatchNorm / Scale / Bias folded into the layer: out channel o's
  // weights times scale[o], its bias times scale[o] plus shift[o]. `row` gives the index of
  // weight k of channel o.
  static void fold(const node& n, std::vector<float>& w, std::vector<float>& b, std::int64_t channels,
                   const std::function<std::size_t(std::int64_t o, std::int64_t k)>& row) {
    if (n.post_scale.empty()) return;
    const std::int64_t per = static_cast<std::int64_t>(w.size()) / channels;
    // A layer without a bias gets one of zeros, so that the shift has somewhere to go. Callers
    // therefore test whether `b` is empty afterwards, not whether the layer had a bias term.
    if (b.empty()) b.assign(static_cast<std::size_t>(channels), 0.f);
    for (std::int64_t o = 0; o < channels; ++o) {
      for (std::int64_t k = 0; k < per; ++k) w[row(o, k)] *= n.post_scale[o];
      // Scaling the output scales both terms: (w*x + b) * s + t = (w*s)*x + (b*s + t). A bias of 2
      // with scale 0.5 and shift 3 becomes 4.
      b[o] = b[o] * n.post_scale[o] + n.post_shift[o];
    }
  }

  // An int8 convolution's or inner product's types and steps: its input's (as it comes when it
  // is int8 already, else from its calibrated range), its output's, each output channel's weights'.
  struct int8_io {
    dt src_type = dt::f32, dst_type = dt::f32;
    float src_step = 1.f, dst_step = 1.f;
    std::vector<float> weight_step;
    // What turns the s32 sums into the output: input step x weight step / output step, per channel.
    std::vector<float> output_scales(float dst) const {
      std::vector<float> f;
      for (float w : weight_step) f.push_back(src_step * w / dst);
      return f;
    }
    std::vector<float> weight_factors() const {
      std::vector<float> f;
      for (float w : weight_step) f.push_back(1.f / w);
      return f;
    }
  };
  int8_io int8_layer(const node& n, int src, std::int64_t out_c) const {
    int8_io q;
    const value_info& in = m.values[src];
    if (is_int8(in.desc.data_type())) {
      q.src_type = in.desc.data_type();
      q.src_step = in.step;
    } else {
      std::tie(q.src_type, q.src_step) = quantized(n, n.in[0]);
    }
    if (!float_out) std::tie(q.dst_type, q.dst_step) = quantized(n, n.out[0]);
    // The only part of an int8 concatenation it is written in takes the concatenation's type and
    // step: copied in as it is, its values rounded once.
    if (const int c = int8_concat_reading(stored[n.out[0]]); c > 0 && !float_out)
      std::tie(q.dst_type, q.dst_step) = quantized(g.nodes[c], g.nodes[c].out[0]);
    q.weight_step = weight_steps(n, out_c);
    return q;
  }
  // oneDNN adds the bias to the s32 sums, before the output scales: in their units.
  static void rescale_bias(std::vector<float>& b, const int8_io& q, std::int64_t channels) {
    for (std::int64_t o = 0; o < channels && !b.empty(); ++o) b[o] /= q.src_step * q.weight_step[o];
  }

  void convolution(const node& n) {
    using namespace dnnl;
    const auto& p = n.layer->convolution_param();
    const window w = conv_window(p);
    const shape& is = g.shapes[n.in[0]];
    const shape& os = g.shapes[n.out[0]];
    const memory::dim group = p.group(), out_c = os[1], in_c = is[1];
    const std::int64_t per = (in_c / group) * w.kh * w.kw;
    std::vector<float> wv = values(blob(n, 0, out_c * per)), bv;
    if (p.bias_term()) bv = values(blob(n, 1, out_c));
    const auto row = [per](std::int64_t o, std::int64_t k) { return static_cast<std::size_t>(o * per + k); };
    fold(n, wv, bv, out_c, row);
    note_weight_max(n, wv, out_c, row);
    const dims wd = group > 1 ? dims{group, out_c / group, in_c / group, w.kh, w.kw} : dims{out_c, in_c, w.kh, w.kw};
    int src = val[n.in[0]];
    const int8_io q = int8_node ? int8_layer(n, src, out_c) : int8_io{};
    if (int8_node) rescale_bias(bv, q, out_c);
    const memory::desc bias_d = bv.empty() ? memory::desc() : memory::desc({out_c}, dt::f32, tag::x);
    memory::desc own = act_desc(os);
    if (int8_node) own = memory::desc(to_dims(os), q.dst_type, int8_layout);
    const auto [post, result] = post_of(n);
    const int dst = output_of(result, own, q.dst_step);
    dnnl::primitive_attr a = attr(n.relu_slope, post);
    if (int8_node) a.set_output_scales(1 << 1, q.output_scales(m.values[dst].step));
    auto make = [&](const shape& src_shape, memory::dim ph, memory::dim pw, bool src_as_activations = false) {
      convolution_forward::desc d(prop_kind::forward_inference, algorithm::convolution_direct,
                                  src_as_activations ? act_desc(src_shape)
                                                     : memory::desc(to_dims(src_shape), int8_node ? q.src_type : work, tag::any),
                                  memory::desc(wd, int8_node ? dt::s8 : work, tag::any), bias_d, m.values[dst].desc,
                                  {w.sh, w.sw}, {w.dh - 1, w.dw - 1}, {ph, pw}, {ph, pw});
      return convolution_forward::primitive_desc(d, a, m.eng);
    };
    const auto is_ref = [](const auto& d) { return std::string(d.impl_info_str()).rfind("ref", 0) == 0; };
    auto pd = make(is, w.ph, w.pw);
    // For a depthwise convolution into a blocked output, oneDNN 2.6 answers a free input layout
    // with its reference kernel (30 times slower on MobileNet); its depthwise kernel wants the
    // input in the output's blocked layout.
    if (!int8_node && is.size() == 4 && is_ref(pd)) {
      auto blocked = make(is, w.ph, w.pw, true);
      if (!is_ref(blocked)) pd = blocked;
    }
    // A padded convolution oneDNN only has its slow reference kernel for (a padded 1 x 1) runs
    // unpadded on a copy of its input inside a zero border.
    if ((w.ph || w.pw) && is_ref(pd)) {
      const shape padded{is[0], is[1], is[2] + 2 * w.ph, is[3] + 2 * w.pw};
      pd = make(padded, 0, 0);
      const int framed = add(pd.src_desc());
      m.values[framed].dedicated = true;
      m.values[framed].step = q.src_step;
      const int inner = alias(framed, pd.src_desc().submemory_desc(to_dims(is), {0, 0, w.ph, w.pw}));
      reorder_into(src, inner);
      src = framed;
    } else {
      src = as(src, pd.src_desc(), q.src_step);
    }
    note_scratch(pd);
    step s;
    s.prim = convolution_forward(pd);
    s.values = {{DNNL_ARG_SRC, src}, {DNNL_ARG_DST, dst}};
    s.fixed.emplace_back(DNNL_ARG_WEIGHTS,
                         weights(n, DNNL_ARG_WEIGHTS, wv.data(), memory::desc(wd, dt::f32, group > 1 ? tag::goihw : tag::oihw),
                                 pd.weights_desc(), group > 1 ? 3 : 1, q.weight_factors()));
    if (!bv.empty()) s.fixed.emplace_back(DNNL_ARG_BIAS, weights(n, DNNL_ARG_BIAS, bv.data(), bias_d, pd.bias_desc()));
    push(std::move(s));
    val[n.out[0]] = dst;
    val[result] = dst;
  }

  void pooling(const node& n) {
    using namespace dnnl;
    const auto& p = n.layer->pooling_param();
    const shape& is = g.shapes[n.in[0]];
    const shape& os = g.shapes[n.out[0]];
    const window w = pool_window(p, is);
    const bool ceil = p.round_mode() == caffe_pb::PoolingParameter::CEIL;
    const memory::dim rh = caffe::caffe_pool_axis(is[2], w.kh, w.sh, w.ph, ceil).end_pad;
    const memory::dim rw = caffe::caffe_pool_axis(is[3], w.kw, w.sw, w.pw, ceil).end_pad;
    // In int8 an int8 input stays so, its step the output's: a pooling only picks or averages.
    const value_info& in = m.values[val[n.in[0]]];
    const bool keep = int8_node && is_int8(in.desc.data_type());
    const dt type = keep ? in.desc.data_type() : work;
    const float unit = keep ? in.step : 1.f;
    const tag layout = keep ? int8_layout : act;
    int src = as(val[n.in[0]], memory::desc(to_dims(is), type, layout), unit);
    algorithm alg = algorithm::pooling_max;
    dims left{w.ph, w.pw}, right{rh, rw};
    if (p.pool() == caffe_pb::PoolingParameter::AVE) {
      switch (caffe_average_divisor(w.ph, rh, w.pw, rw)) {
        case average_divisor::valid_cells: alg = algorithm::pooling_avg_exclude_padding; break;
        case average_divisor::whole_window: alg = algorithm::pooling_avg_include_padding; break;
        case average_divisor::padded_input: {
          // Caffe divides by the window's cells inside the padded input: make that input real.
          const shape padded{is[0], is[1], is[2] + 2 * w.ph, is[3] + 2 * w.pw};
          const int framed = add(memory::desc(to_dims(padded), type, layout));
          m.values[framed].dedicated = true;
          m.values[framed].step = unit;
          reorder_into(src, alias(framed, m.values[framed].desc.submemory_desc(to_dims(is), {0, 0, w.ph, w.pw})));
          src = framed;
          alg = algorithm::pooling_avg_exclude_padding;
          left = {0, 0};
          right = {std::max<memory::dim>(0, rh - w.ph), std::max<memory::dim>(0, rw - w.pw)};
          break;
        }
      }
    }
    const memory::desc own(to_dims(os), type, layout);
    const int target = output_of(n.out[0], own, unit);
    // A part of a concat of another type or step is written through a buffer of the input's.
    const bool through = m.values[target].desc.data_type() != type || m.values[target].step != unit;
    const int dst = through ? output_of(-1, own, unit) : target;
    pooling_forward::desc d(prop_kind::forward_inference, alg, m.values[src].desc, m.values[dst].desc,
                            {w.sh, w.sw}, {w.kh, w.kw}, left, right);
    pooling_forward::primitive_desc pd(d, attr({}), m.eng);
    note_scratch(pd);
    step s;
    s.prim = pooling_forward(pd);
    s.values = {{DNNL_ARG_SRC, src}, {DNNL_ARG_DST, dst}};
    push(std::move(s));
    if (through) reorder_into(dst, target);
    val[n.out[0]] = target;
  }

  // Inner product over the axes from `axis` on: the rows before it are samples. On axis 1 it
  // reads a 4-axis input in any layout (the weights follow it); past axis 1 it reads the input as
  // a planar rows x K matrix.
  void inner_product(const node& n) {
    using namespace dnnl;
    const auto& p = n.layer->inner_product_param();
    const shape& is = g.shapes[n.in[0]];
    const shape& os = g.shapes[n.out[0]];
    const int axis = p.axis() < 0 ? p.axis() + static_cast<int>(is.size()) : p.axis();
    const memory::dim out_c = os.back();
    const std::int64_t k = count(is, axis), rows = count(shape(is.begin(), is.begin() + axis));
    std::vector<float> wv = values(blob(n, 0, out_c * k)), bv;
    if (p.bias_term()) bv = values(blob(n, 1, out_c));
    const bool transpose = p.transpose();
    const auto row = [=](std::int64_t o, std::int64_t i) {
      return static_cast<std::size_t>(transpose ? i * out_c + o : o * k + i);
    };
    fold(n, wv, bv, out_c, row);
    note_weight_max(n, wv, out_c, row);
    int src = val[n.in[0]];
    const int8_io q = int8_node ? int8_layer(n, src, out_c) : int8_io{};
    if (int8_node) rescale_bias(bv, q, out_c);
    const bool blocked = axis == 1 && is.size() == 4;
    // The weights are out x (C x H x W) in Caffe's flattening order, or its transpose.
    const shape src_shape = blocked ? is : shape{rows, k};
    dims wd{out_c};
    for (std::size_t i = 1; i < src_shape.size(); ++i) wd.push_back(src_shape[i]);
    const tag user = blocked ? (transpose ? tag::ihwo : tag::oihw) : (transpose ? tag::ba : tag::ab);
    const memory::desc bias_d = bv.empty() ? memory::desc() : memory::desc({out_c}, dt::f32, tag::x);
    const int dst = output_of(-1, plain_desc({rows, out_c}, int8_node ? q.dst_type : work), q.dst_step);
    const auto [post, result] = post_of(n);
    dnnl::primitive_attr a = attr(n.relu_slope, post);
    if (int8_node) a.set_output_scales(1 << 1, q.output_scales(q.dst_step));
    inner_product_forward::desc d(prop_kind::forward_inference,
                                  memory::desc(to_dims(src_shape), int8_node ? q.src_type : work, tag::any),
                                  memory::desc(wd, int8_node ? dt::s8 : work, tag::any), bias_d, m.values[dst].desc);
    inner_product_forward::primitive_desc pd(d, a, m.eng);
    note_scratch(pd);
    if (blocked) {
      src = as(src, pd.src_desc(), q.src_step);
    } else {
      const value_info& in = m.values[src];
      const dt type = in.desc.data_type();
      src = as(src, plain_desc(is, type), in.step);
      src = as(view(src, plain_desc(src_shape, type)), pd.src_desc(), q.src_step);
    }
    step s;
    s.prim = inner_product_forward(pd);
    s.values = {{DNNL_ARG_SRC, src}, {DNNL_ARG_DST, dst}};
    s.fixed.emplace_back(DNNL_ARG_WEIGHTS,
                         weights(n, DNNL_ARG_WEIGHTS, wv.data(), memory::desc(wd, dt::f32, user), pd.weights_desc(), 1,
                                 q.weight_factors()));
    if (!bv.empty()) s.fixed.emplace_back(DNNL_ARG_BIAS, weights(n, DNNL_ARG_BIAS, bv.data(), bias_d, pd.bias_desc()));
    push(std::move(s));
    val[n.out[0]] = view(dst, plain_desc(os, m.values[dst].desc.data_type()));
    val[result] = val[n.out[0]];
  }

  // An operator whose output has its input's layout: ReLU, LRN.
  template <class prim_t, class describe_t>
  void same_layout(const node& n, const describe_t& describe) {
    const int src = dense(val[n.in[0]]);
    typename prim_t::primitive_desc pd(describe(m.values[src].desc), attr({}), m.eng);
    note_scratch(pd);
    // The output gets a buffer of its own, not the input's, because other nodes may still read the
    // input.
    const int dst = add(m.values[src].desc);
    step s;
    s.prim = prim_t(pd);
    s.values = {{DNNL_ARG_SRC, src}, {DNNL_ARG_DST, dst}};
    push(std::move(s));
    val[n.out[0]] = dst;
  }

  // Reached for a ReLU that was not folded into the layer before it. A slope of 0 gives the plain
  // ReLU.
  void relu(const node& n) {
    using namespace dnnl;
    const float slope = n.layer->relu_param().negative_slope();
    same_layout<eltwise_forward>(n, [&](const memory::desc& d) {
      return eltwise_forward::desc(prop_kind::forward_inference, algorithm::eltwise_relu, d, slope, 0.f);
    });
  }

  // An element-wise layer on its own: oneDNN's functions one after another.
  void elementwise(const node& n) {
    int v = dense(val[n.in[0]]);
    for (const eltwise_fn& f : eltwise_functions(*n.layer)) {
      dnnl::eltwise_forward::primitive_desc pd(
          dnnl::eltwise_forward::desc(dnnl::prop_kind::forward_inference, f.alg, m.values[v].desc, f.alpha, f.beta),
          attr({}), m.eng);
      note_scratch(pd);
      const int dst = add(m.values[v].desc);
      step s;
      s.prim = dnnl::eltwise_forward(pd);
      s.values = {{DNNL_ARG_SRC, v}, {DNNL_ARG_DST, dst}};
      push(std::move(s));
      v = dst;
    }
    val[n.out[0]] = v;
  }

  void lrn(const node& n) {
    using namespace dnnl;
    const auto& p = n.layer->lrn_param();
    const bool within = p.norm_region() == caffe_pb::LRNParameter::WITHIN_CHANNEL;
    // Caffe's within-channel form is 1 + alpha / n^2 * sum, whatever k says; oneDNN's matches.
    const float k = within ? 1.f : p.k();
    const int src0 = as(val[n.in[0]], act_desc(g.shapes[n.in[0]]));
    // Stored back so that same_layout(), which reads `val`, sees the converted value. Later
    // readers of the same blob get the converted one as well.
    val[n.in[0]] = src0;
    same_layout<lrn_forward>(n, [&](const memory::desc& d) {
      return lrn_forward::desc(prop_kind::forward_inference,
                               within ? algorithm::lrn_within_channel : algorithm::lrn_across_channels, d,
                               p.local_size(), p.alpha(), p.beta(), k);
    });
  }

  void concat(const node& n, int index) {
    const int root = concat_value(index);
    const int axis = concat_axis(n);
    memory::dim offset = 0;
    for (int gv : n.in) {
      const shape& s = g.shapes[gv];
      // A part that an earlier concatenation of the chain copied is in place already.
      const bool in_place = home.count(index) && !copied.insert({m.values[root].root, gv, offset}).second;
      if (!view_in.count(gv) && !in_place) {
        dims off(s.size(), 0);
        off[axis] = offset;
        reorder_into(val[gv], alias(root, m.values[root].desc.submemory_desc(to_dims(s), off)));
      }
      offset += s[axis];
    }
    val[n.out[0]] = root;
  }

  void deconvolution(const node& n) {
    using namespace dnnl;
    const auto& p = n.layer->convolution_param();
    const window w = conv_window(p);
    const shape& is = g.shapes[n.in[0]];
    const shape& os = g.shapes[n.out[0]];
    const memory::dim group = p.group(), out_c = os[1], in_c = is[1];
    // Caffe's deconvolution weights are in x (out / group) x kh x kw.
    const auto& wb = blob(n, 0, in_c * (out_c / group) * w.kh * w.kw);
    const dims wd = group > 1 ? dims{group, out_c / group, in_c / group, w.kh, w.kw} : dims{out_c, in_c, w.kh, w.kw};
    const memory::desc bias_d = p.bias_term() ? memory::desc({out_c}, dt::f32, tag::x) : memory::desc();
    const int dst = add(act_desc(os));
    deconvolution_forward::desc d(prop_kind::forward_inference, algorithm::deconvolution_direct,
                                  memory::desc(to_dims(is), work, tag::any), memory::desc(wd, work, tag::any),
                                  bias_d, m.values[dst].desc, {w.sh, w.sw}, {w.dh - 1, w.dw - 1}, {w.ph, w.pw},
                                  {w.ph, w.pw});
    deconvolution_forward::primitive_desc pd(d, attr(n.relu_slope), m.eng);
    note_scratch(pd);
    step s;
    s.prim = deconvolution_forward(pd);
    s.values = {{DNNL_ARG_SRC, as(val[n.in[0]], pd.src_desc())}, {DNNL_ARG_DST, dst}};
    s.fixed.emplace_back(DNNL_ARG_WEIGHTS, weights(n, DNNL_ARG_WEIGHTS, wb.data().data(),
                                                   memory::desc(wd, dt::f32, group > 1 ? tag::giohw : tag::iohw),
                                                   pd.weights_desc()));
    if (p.bias_term())
      s.fixed.emplace_back(DNNL_ARG_BIAS, weights(n, DNNL_ARG_BIAS, blob(n, 1, out_c).data().data(), bias_d, pd.bias_desc()));
    push(std::move(s));
    val[n.out[0]] = dst;
  }

  // A binary operation of two values in the first one's layout; `then` an optional binary post-op
  // with fixed values (a Scale's bias term). The second operand, broadcast or not, goes into the
  // first one's channel-blocked layout: oneDNN 2.6 has only its reference kernel for a planar
  // second operand (1 x C x 1 x 1 factors over 256 x 56 x 56: 33 ms against 0.06).
  int binary(dnnl::algorithm alg, int a, memory::desc b_desc, int b, memory fixed_b = {},
             std::optional<std::pair<memory::desc, memory>> then = {}, std::optional<float> relu = {}) {
    using namespace dnnl;
    const int src = dense(a);
    const memory::desc d = m.values[src].desc;  // a copy: as() below adds values
    const dims dd = d.dims();
    if (dd.size() == 4 && b_desc.dims().size() == 4 && d == act_desc(shape(dd.begin(), dd.end()))) {
      const memory::desc blocked(b_desc.dims(), dt::f32, act);
      if (b >= 0) {
        b = as(b, blocked);
      } else if (blocked != b_desc) {
        memory w(blocked, m.eng);
        dnnl::reorder(fixed_b, w).execute(st, fixed_b, w);
        st.wait();
        fixed_b = w;
      }
      b_desc = blocked;
    } else if (b >= 0) {
      b = as(b, b_desc);
    }
    primitive_attr at = attr({});
    post_ops po;
    if (then) po.append_binary(algorithm::binary_add, then->first);
    if (relu) po.append_eltwise(1.f, algorithm::eltwise_relu, *relu, 0.f);
    at.set_post_ops(po);
    binary::primitive_desc pd(binary::desc(alg, d, b_desc, d), at, m.eng);
    note_scratch(pd);
    const int dst = add(d);
    step s;
    s.prim = dnnl::binary(pd);
    s.values = {{DNNL_ARG_SRC_0, src}, {DNNL_ARG_DST, dst}};
    if (b >= 0) s.values.emplace_back(DNNL_ARG_SRC_1, b);
    else s.fixed.emplace_back(DNNL_ARG_SRC_1, fixed_b);
    if (then) s.fixed.emplace_back(DNNL_ARG_ATTR_MULTIPLE_POST_OP(0) | DNNL_ARG_SRC_1, then->second);
    push(std::move(s));
    return dst;
  }

  // Fixed factors in a planar layout of their span, shared by every runner.
  memory constant(const node& n, int arg, const std::vector<float>& v, const shape& span) {
    const memory::desc d = plain_desc(span);
    // With the same desc on both sides this is a plain copy into the store. The step then owns a
    // handle to lasting memory, while `v` may be a caller's temporary.
    return weights(n, arg, v.data(), d, d);
  }

  // BatchNorm, Scale or Bias that did not fold: x * scale + shift broadcast over the input.
  void affine_layer(const node& n) {
    using dnnl::algorithm;
    const shape& is = g.shapes[n.in[0]];
    const auto& l = *n.layer;
    if (l.type() == "BatchNorm" && !global_stats(l)) return batch_statistics(n);
    if (n.in.size() == 2) {
      // The factor is a value of the network: its planar data under the broadcast shape.
      const shape second = g.shapes[n.in[1]];
      const shape span = affine_span(l, is, &second);
      const auto read = factor_of.find(index_of(n));
      const int factor =
          read != factor_of.end() ? val[read->second] : view(as(val[n.in[1]], plain_desc(second)), plain_desc(span));
      const algorithm alg = l.type() == "Scale" ? algorithm::binary_mul : algorithm::binary_add;
      std::optional<std::pair<memory::desc, memory>> bias;
      if (l.type() == "Scale" && l.scale_param().bias_term())
        bias.emplace(plain_desc(span), constant(n, DNNL_ARG_BIAS, values(l.blobs(0)), span));
      val[n.out[0]] = binary(alg, val[n.in[0]], plain_desc(span), factor, {}, bias);
      return;
    }
    const affine a = affine_of(l, is);
    if (channel_affine(n, is)) return channel_normalization(n, a);
    if (a.scale.empty()) {
      val[n.out[0]] = binary(algorithm::binary_add, val[n.in[0]], plain_desc(a.span), -1,
                             constant(n, DNNL_ARG_BIAS, a.shift, a.span));
      return;
    }
    std::optional<std::pair<memory::desc, memory>> shift;
    if (!a.shift.empty()) shift.emplace(plain_desc(a.span), constant(n, DNNL_ARG_BIAS, a.shift, a.span));
    val[n.out[0]] = binary(algorithm::binary_mul, val[n.in[0]], plain_desc(a.span), -1,
                           constant(n, DNNL_ARG_WEIGHTS, a.scale, a.span), shift);
  }

  // x * scale + shift per channel, then the ReLU folded into it, as oneDNN's batch normalization
  // of mean 0 and variance 1 (eps 0: exactly the factors): its kernel reads the channel-blocked
  // layout in one pass, where a binary operation with per-channel factors has oneDNN 2.6's
  // reference kernel alone (measured on DenseNet-121: 50 ms for 256 x 56 x 56, 96 % of a pass).
  void channel_normalization(const node& n, const affine& a) {
    using namespace dnnl;
    const shape& is = g.shapes[n.in[0]];
    const std::int64_t channels = is[1];
    std::vector<float> scale, shift;
    per_channel(a, channels, scale, shift);
    const int src = as(val[n.in[0]], act_desc(is));
    const memory::desc& d = m.values[src].desc;
    auto flags = normalization_flags::use_global_stats | normalization_flags::use_scale | normalization_flags::use_shift;
    if (n.relu_slope) flags = flags | normalization_flags::fuse_norm_relu;
    batch_normalization_forward::primitive_desc pd(
        batch_normalization_forward::desc(prop_kind::forward_inference, d, 0.f, flags), attr({}), m.eng);
    note_scratch(pd);
    const int dst = output_of(n.out[0], d);
    const shape span{channels};
    step s;
    s.prim = batch_normalization_forward(pd);
    s.values = {{DNNL_ARG_SRC, src}, {DNNL_ARG_DST, dst}};
    s.fixed = {{DNNL_ARG_MEAN, constant(n, DNNL_ARG_MEAN, std::vector<float>(channels, 0.f), span)},
               {DNNL_ARG_VARIANCE, constant(n, DNNL_ARG_VARIANCE, std::vector<float>(channels, 1.f), span)},
               {DNNL_ARG_SCALE, constant(n, DNNL_ARG_SCALE, scale, span)},
               {DNNL_ARG_SHIFT, constant(n, DNNL_ARG_SHIFT, shift, span)}};
    push(std::move(s));
    val[n.out[0]] = dst;
  }

  // BatchNorm on the statistics of its own input (use_global_stats false), as Caffe computes them:
  // per channel over the rest, the variance without Bessel's correction.
  void batch_statistics(const node& n) {
    using namespace dnnl;
    const int src = dense(val[n.in[0]]);
    const memory::desc& d = m.values[src].desc;
    // forward_training without flags makes oneDNN compute mean and variance from the source
    // instead of taking them as inputs.
    batch_normalization_forward::primitive_desc pd(
        batch_normalization_forward::desc(prop_kind::forward_training, d, n.layer->batch_norm_param().eps(),
                                          normalization_flags::none),
        attr({}), m.eng);
    note_scratch(pd);
    const int dst = add(d);
    step s;
    s.prim = batch_normalization_forward(pd);
    // Mean and variance are outputs of this primitive and need memory, although no later step
    // reads them. As values of the plan they live for this one step and share the arena.
    s.values = {{DNNL_ARG_SRC, src}, {DNNL_ARG_DST, dst}, {DNNL_ARG_MEAN, add(pd.mean_desc())},
                {DNNL_ARG_VARIANCE, add(pd.variance_desc())}};
    if (pd.workspace_desc().get_size()) s.values.emplace_back(DNNL_ARG_WORKSPACE, add(pd.workspace_desc()));
    push(std::move(s));
    val[n.out[0]] = dst;
  }

  void prelu(const node& n) {
    using namespace dnnl;
    const shape& is = g.shapes[n.in[0]];
    const int src = dense(val[n.in[0]]);
    // One slope for the whole input when channel_shared is set, otherwise one per channel on axis
    // 1; oneDNN broadcasts over the axes of size 1.
    shape span(is.size(), 1);
    if (!n.layer->prelu_param().channel_shared()) span[1] = is[1];
    const memory::desc& d = m.values[src].desc;
    prelu_forward::primitive_desc pd(
        prelu_forward::desc(prop_kind::forward_inference, d, memory::desc(to_dims(span), dt::f32, tag::any)), attr({}),
        m.eng);
    note_scratch(pd);
    const int dst = add(d);
    step s;
    s.prim = prelu_forward(pd);
    s.values = {{DNNL_ARG_SRC, src}, {DNNL_ARG_DST, dst}};
    s.fixed.emplace_back(DNNL_ARG_WEIGHTS, weights(n, DNNL_ARG_WEIGHTS, n.layer->blobs(0).data().data(),
                                                   plain_desc(span), pd.weights_desc()));
    push(std::move(s));
    val[n.out[0]] = dst;
  }

  // SUM with coeff or of more than two in one pass (each bottom times its coeff); PROD, MAX and a
  // plain SUM of two pair by pair, a ReLU after it inside the last.
  void eltwise(const node& n) {
    using namespace dnnl;
    using ep = caffe_pb::EltwiseParameter;
    const auto& p = n.layer->eltwise_param();
    const int first = dense(val[n.in[0]]);
    // A copy, not a reference: as() and binary() add values, which can move the elements of
    // m.values.
    const memory::desc d = m.values[first].desc;
    std::vector<int> in{first};
    // oneDNN is given one desc for all operands, so the other inputs follow the first one's
    // layout.
    for (std::size_t i = 1; i < n.in.size(); ++i) in.push_back(as(val[n.in[i]], d));
    if (p.operation() == ep::SUM && !binary_eltwise(*n.layer)) {
      std::vector<float> scales(n.in.size(), 1.f);
      // Inputs without a coefficient keep the factor 1.
      for (int i = 0; i < p.coeff_size(); ++i) scales[i] = p.coeff(i);
      sum::primitive_desc pd(d, scales, std::vector<memory::desc>(n.in.size(), d), m.eng, attr({}));
      note_scratch(pd);
      const int dst = add(d);
      step s;
      s.prim = sum(pd);
      s.values = {{DNNL_ARG_DST, dst}};
      // The index of an argument must match its place in `scales`, or a coefficient would be
      // applied to the wrong input.
      for (std::size_t i = 0; i < in.size(); ++i) s.values.emplace_back(DNNL_ARG_MULTIPLE_SRC + static_cast<int>(i), in[i]);
      push(std::move(s));
      val[n.out[0]] = dst;
      return;
    }
    const algorithm alg = p.operation() == ep::SUM    ? algorithm::binary_add
                          : p.operation() == ep::PROD ? algorithm::binary_mul
                                                      : algorithm::binary_max;
    int v = in[0];
    // Three inputs take two steps, (a op b) op c. The ReLU is given to the last step alone:
    // clamping an intermediate sum would change the result.
    for (std::size_t i = 1; i < in.size(); ++i)
      v = binary(alg, v, d, in[i], {}, {}, i + 1 == in.size() ? n.relu_slope : std::nullopt);
    val[n.out[0]] = v;
  }

  // Flatten and Reshape: the planar bytes under the new shape.
  void reshape(const node& n) {
    // The blocked layout orders and pads channels differently from Caffe's flattening, so the
    // value must be planar before its bytes are read under the new shape.
    val[n.out[0]] = view(as(val[n.in[0]], plain_desc(g.shapes[n.in[0]])), plain_desc(g.shapes[n.out[0]]));
  }

  // Each top a window into the planar input; with nothing before the axis but ones, a dense tensor
  // at an offset, read without a copy.
  void slice(const node& n) {
    const shape& is = g.shapes[n.in[0]];
    const auto& p = n.layer->slice_param();
    // The older `slice_dim` counts only if it is set and `axis` is not.
    const int raw = p.has_axis() || !p.has_slice_dim() ? p.axis() : static_cast<int>(p.slice_dim());
    const int axis = raw < 0 ? raw + static_cast<int>(is.size()) : raw;
    const int src = as(val[n.in[0]], plain_desc(is));
    const bool contiguous = count(shape(is.begin(), is.begin() + axis)) == 1;
    const std::int64_t inner = count(is, axis + 1);
    std::int64_t start = 0;
    for (int gv : n.out) {
      const shape& os = g.shapes[gv];
      if (contiguous) {
        // For a planar 1 x 6 x 4 x 4 input split into 2 and 4 channels, the second top starts 2 *
        // 16 * 4 = 128 bytes after the input's own offset.
        val[gv] = alias(src, plain_desc(os), false, m.values[src].offset + static_cast<std::size_t>(start * inner) * sizeof(float));
      } else {
        dims off(is.size(), 0);
        off[axis] = start;
        // Here the start lies inside the desc that submemory_desc() makes, so the byte offset
        // stays that of the source. Adding the start to it as well would count it twice.
        val[gv] = alias(src, m.values[src].desc.submemory_desc(to_dims(os), off), true, m.values[src].offset);
      }
      start += os[axis];
    }
  }

  // One reorder, where a planar copy of the input took two (ConvNeXt: 8 % of a pass). A planar
  // input is read with its strides in the output's order, into the channel-blocked layout where
  // the channels go back to axis 1 (an image again), else planar; any other input (a blocked
  // convolution's output, as ConvNeXt's channels-last blocks read it) is written as it is into a
  // planar output seen in the input's order.
  void permute(const node& n) {
    const shape& is = g.shapes[n.in[0]];
    const shape& os = g.shapes[n.out[0]];
    const auto& order = n.layer->permute_param().order();
    int src = dense(val[n.in[0]]);
    if (m.values[src].desc.data_type() != dt::f32 || is.size() > 5) src = as(src, plain_desc(is));
    if (m.values[src].desc == plain_desc(is)) {
      const dims in_strides = dense_strides(is);
      dims strides;
      for (auto a : order) strides.push_back(in_strides[a]);
      const int from = alias(src, memory::desc(to_dims(os), dt::f32, strides), true, m.values[src].offset);
      const bool image =
          os.size() == 4 && work == dt::f32 && std::vector<int>(order.begin(), order.end()) == std::vector<int>{0, 3, 1, 2};
      const int dst = add(image ? act_desc(os) : plain_desc(os));
      reorder_into(from, dst);
      val[n.out[0]] = dst;
      return;
    }
    const dims out_strides = dense_strides(os);
    dims strides(is.size());
    for (int k = 0; k < order.size(); ++k) strides[static_cast<std::size_t>(order[k])] = out_strides[static_cast<std::size_t>(k)];
    const int dst = add(plain_desc(os));
    reorder_into(src, alias(dst, memory::desc(to_dims(is), dt::f32, strides), true, 0));
    val[n.out[0]] = dst;
  }

  // Over the last axis of the planar input, with its scale and shift per position on that axis.
  void layer_norm(const node& n) {
    using namespace dnnl;
    const shape& is = g.shapes[n.in[0]];
    const int src = as(val[n.in[0]], plain_desc(is));
    const memory::desc& d = m.values[src].desc;
    layer_normalization_forward::primitive_desc pd(
        layer_normalization_forward::desc(prop_kind::forward_inference, d, n.layer->layer_norm_param().eps(),
                                          normalization_flags::use_scale | normalization_flags::use_shift),
        attr({}), m.eng);
    note_scratch(pd);
    const int dst = add(d);
    const std::int64_t c = is.back();
    const memory::desc factors = plain_desc({c});
    step s;
    s.prim = layer_normalization_forward(pd);
    s.values = {{DNNL_ARG_SRC, src}, {DNNL_ARG_DST, dst}};
    s.fixed.emplace_back(DNNL_ARG_SCALE, weights(n, DNNL_ARG_SCALE, blob(n, 0, c).data().data(), factors, factors));
    s.fixed.emplace_back(DNNL_ARG_SHIFT, weights(n, DNNL_ARG_SHIFT, blob(n, 1, c).data().data(), factors, factors));
    push(std::move(s));
    val[n.out[0]] = dst;
  }

  // A constant the network reads as a value: copied into its buffer at each pass (a few values).
  void constant_value(const node& n) {
    const shape& os = g.shapes[n.out[0]];
    step st_;
    st_.own_out = add(plain_desc(os));
    const std::vector<float> data = values(n.layer->blobs(0));
    st_.own = [data](const float* const*, float* out) { std::memcpy(out, data.data(), data.size() * sizeof(float)); };
    val[n.out[0]] = st_.own_out;
    push(std::move(st_));
  }

  // A product of two planar values, batched (and broadcast) over the axes before the last two.
  void matmul(const node& n) {
    using namespace dnnl;
    const int a = as(val[n.in[0]], plain_desc(g.shapes[n.in[0]]));
    const int b = as(val[n.in[1]], plain_desc(g.shapes[n.in[1]]));
    const int dst = add(plain_desc(g.shapes[n.out[0]]));
    matmul::primitive_desc pd(matmul::desc(m.values[a].desc, m.values[b].desc, m.values[dst].desc), attr({}), m.eng);
    note_scratch(pd);
    step s;
    s.prim = dnnl::matmul(pd);
    s.values = {{DNNL_ARG_SRC, a}, {DNNL_ARG_WEIGHTS, b}, {DNNL_ARG_DST, dst}};
    push(std::move(s));
    val[n.out[0]] = dst;
  }

  void argmax_layer(const node& n) {
    const shape& is = g.shapes[n.in[0]];
    const auto& p = n.layer->argmax_param();
    argmax_shape a;
    a.top_k = p.top_k();
    a.out_max_val = p.out_max_val();
    a.by_axis = p.has_axis();
    const int axis = !a.by_axis ? 1 : p.axis() < 0 ? p.axis() + static_cast<int>(is.size()) : p.axis();
    // Without an axis everything after the first axis is one run per sample: a 2 x 3 x 4 x 4 input
    // gives outer 2, channels 48 and inner 1. With axis 1 the same input gives 2, 3 and 16.
    a.outer = a.by_axis ? count(shape(is.begin(), is.begin() + axis)) : is[0];
    a.channels = a.by_axis ? is[axis] : count(is, 1);
    a.inner = a.by_axis ? count(is, axis + 1) : 1;
    step st_;
    st_.own_in = {as(val[n.in[0]], plain_desc(is))};
    st_.own_out = add(plain_desc(g.shapes[n.out[0]]));
    // `a` is captured by value because the function runs long after this handler has returned.
    st_.own = [a](const float* const* in, float* out) { argmax(in[0], out, a); };
    // Read before the push, which moves `st_` away.
    val[n.out[0]] = st_.own_out;
    push(std::move(st_));
  }

  void softmax_layer(const node& n) {
    const shape& s = g.shapes[n.in[0]];
    const int axis = n.layer->softmax_param().axis() < 0 ? n.layer->softmax_param().axis() + static_cast<int>(s.size())
                                                         : n.layer->softmax_param().axis();
    const std::int64_t outer = count(shape(s.begin(), s.begin() + axis)), channels = s[axis], inner = count(s, axis + 1);
    // A softmax inside the network (a Vision Transformer's attention: 144 of 197 x 197 per block)
    // runs on oneDNN's kernel, ten times faster than the loop below; the output's probabilities
    // keep the loop, exact to a float's rounding.
    if (n.out[0] != g.output) {
      using namespace dnnl;
      const int src = as(val[n.in[0]], plain_desc(s));
      softmax_forward::primitive_desc pd(softmax_forward::desc(prop_kind::forward_inference, m.values[src].desc, axis),
                                         attr({}), m.eng);
      note_scratch(pd);
      const int dst = add(m.values[src].desc);
      step one;
      one.prim = softmax_forward(pd);
      one.values = {{DNNL_ARG_SRC, src}, {DNNL_ARG_DST, dst}};
      push(std::move(one));
      val[n.out[0]] = dst;
      return;
    }
    step st_;
    st_.own_in = {as(val[n.in[0]], plain_desc(s))};
    st_.own_out = add(plain_desc(s));
    st_.own = [=](const float* const* in, float* out) { softmax(in[0], out, outer, channels, inner); };
    val[n.out[0]] = st_.own_out;
    push(std::move(st_));
  }

  // A node in the reduced type, or in float32 again where oneDNN has no kernel of that type for
  // it, or only its slow reference one.
  void plan_node(std::size_t i) {
    const node& n = g.nodes[i];
    layer_name = n.layer->name();
    // In int8 the output layer too multiplies int8 values, its sums made real values.
    float_out = prec.type == compute_type::int8 && static_cast<int>(i) == output_layer;
    const bool reduced = (low[i] && prec.type != compute_type::float32) || float_out;
    work = reduced && prec.type == compute_type::bfloat16 ? dt::bf16 : dt::f32;
    const std::string& t = n.layer->type();
    // Element-wise functions after an int8 layer would act on its output in the output's integer
    // steps: a layer that computes them too stays in float32.
    int8_node = reduced && prec.type == compute_type::int8 && !fused.count(static_cast<int>(i)) &&
                (t == "Convolution" || t == "InnerProduct" || t == "Pooling");
    if (!reduced) return dispatch(n, i);
    const std::size_t values = m.values.size(), steps = m.steps.size();
    const std::vector<int> vals = val;
    const std::map<int, int> roots = concat_root;
    bool slow = false;
    try {
      dispatch(n, i);
      for (std::size_t k = steps; k < m.steps.size(); ++k) {
        const step& made = m.steps[k];
        const bool reorder = made.prim && made.prim.get_kind() == dnnl::primitive::kind::reorder;
        slow = slow || (made.prim && !reorder && impl_name(made.prim).rfind("ref", 0) == 0);
      }
      if (!slow) return;
    } catch (const dnnl::error&) {
    }
    m.values.resize(values);
    m.steps.resize(steps);
    val = vals;
    concat_root = roots;
    work = dt::f32;
    int8_node = float_out = false;
    dispatch(n, i);
  }

  // After node i: its values, complete, for calibration (not those a folded layer goes on with).
  void observe(std::size_t i) {
    const node& n = g.nodes[i];
    for (int gv : n.out)
      if (stored[gv] == gv && val[gv] >= 0)
        m.observed.push_back({static_cast<int>(m.steps.size()) - 1, val[gv], value_name(gv)});
  }

  void build() {
    choose_views();
    m.input = add(plain_desc(g.shapes[g.input]));
    val[g.nodes[0].out[0]] = m.input;
    observe(0);
    for (std::size_t i = 1; i < g.nodes.size(); ++i) {
      plan_node(i);
      observe(i);
    }
    layer_name = "(output)";
    work = dt::f32;
    const shape& os = g.shapes[g.output];
    m.output = as(val[g.output], plain_desc(os));
    if (m.output == m.input) m.output = as(add(plain_desc(os)), plain_desc(os));
    m.values[m.values[m.output].root].last = INT_MAX;
    m.values[m.input].first = -1;
    m.input_count = static_cast<std::size_t>(count(g.shapes[g.input]));
    m.output_count = static_cast<std::size_t>(count(os));
  }

  void dispatch(const node& n, std::size_t i) {
    {
      const std::string& t = n.layer->type();
      if (absorbed[i]) {
        // computed by the layer it follows
      } else if (n.folded || t == "Dropout") {
        val[n.out[0]] = val[n.in[0]];
      } else if (t == "Convolution") {
        convolution(n);
      } else if (t == "Pooling") {
        pooling(n);
      } else if (t == "InnerProduct") {
        inner_product(n);
      } else if (t == "ReLU") {
        relu(n);
      } else if (is_elementwise(t)) {
        elementwise(n);
      } else if (t == "LRN") {
        lrn(n);
      } else if (t == "Concat") {
        concat(n, static_cast<int>(i));
      } else if (t == "Softmax") {
        softmax_layer(n);
      } else if (t == "Deconvolution") {
        deconvolution(n);
      } else if (is_affine(*n.layer)) {
        affine_layer(n);
      } else if (t == "PReLU") {
        prelu(n);
      } else if (t == "Eltwise") {
        eltwise(n);
      } else if (t == "Split") {
        for (int v : n.out) val[v] = val[n.in[0]];
      } else if (t == "Flatten" || t == "Reshape") {
        reshape(n);
      } else if (t == "Slice") {
        slice(n);
      } else if (t == "ArgMax") {
        argmax_layer(n);
      } else if (t == "Permute") {
        permute(n);
      } else if (t == "LayerNorm") {
        layer_norm(n);
      } else if (t == "MatMul") {
        matmul(n);
      } else if (t == "Const") {
        constant_value(n);
      } else {
        fail(n, "no kernel planned for this type");
      }
    }
  }

  // One arena for every activation: each root at an offset no other root alive at the same step
  // overlaps, the largest placed first, each at the lowest offset free for its life. A buffer
  // with a zero border shares the arena too and is zeroed again before the step that first
  // writes it (a memset of a few hundred KB, against a buffer of its own in every runner).
  void allocate() {
    std::vector<int> roots;
    for (std::size_t v = 0; v < m.values.size(); ++v)
      if (m.values[v].root == static_cast<int>(v)) roots.push_back(static_cast<int>(v));
    // Rounded up to 64 bytes, so 100 becomes 128. As every offset is built from such sizes, each
    // root begins on a 64-byte boundary of the arena.
    const auto bytes = [&](int r) { return (m.values[r].desc.get_size() + 63) / 64 * 64; };
    const auto life = [&](int r) {
      const value_info& v = m.values[r];
      // A zero border that no step writes first keeps its own bytes for the whole pass.
      if (v.dedicated && v.first < 0) return std::pair<int, int>{INT_MIN, INT_MAX};
      return std::pair<int, int>{v.first, v.last};
    };
    for (int r : roots)
      if (m.values[r].dedicated && m.values[r].first >= 0) m.zero_before.emplace_back(m.values[r].first, r);
    // A stable sort keeps roots of equal size in the order they were created, so the same graph
    // yields the same layout.
    std::stable_sort(roots.begin(), roots.end(), [&](int a, int b) { return bytes(a) > bytes(b); });
    struct placed {
      std::size_t begin, end;
      std::pair<int, int> life;
    };
    std::vector<placed> done;
    m.root_offset.assign(m.values.size(), 0);
    for (int r : roots) {
      const auto l = life(r);
      std::vector<std::pair<std::size_t, std::size_t>> taken;
      // Both ends of a life count. A buffer last read in step 5 and one first written in step 5
      // are treated as alive together, so a step's output does not overwrite its input while it is
      // being read.
      for (const auto& p : done)
        if (p.life.first <= l.second && l.first <= p.life.second) taken.emplace_back(p.begin, p.end);
      std::sort(taken.begin(), taken.end());
      std::size_t at = 0;
      // Walks the taken ranges by start and stops at the first gap that is large enough. With
      // 0-128 and 256-384 taken, a buffer of 128 bytes goes to 128.
      for (const auto& [b, e] : taken) {
        if (at + bytes(r) <= b) break;
        // The maximum is needed because taken ranges can overlap each other, when their owners are
        // alive at different times.
        at = std::max(at, e);
      }
      done.push_back({at, at + bytes(r), l});
      m.root_offset[r] = at;
      m.arena_bytes = std::max(m.arena_bytes, at + bytes(r));
    }
    // Gives aliases the offset of their root. A root maps to itself, so the loop can update the
    // table in place.
    for (std::size_t v = 0; v < m.values.size(); ++v) m.root_offset[v] = m.root_offset[m.values[v].root];
  }
};

}  // namespace

struct network::state {
  caffe_pb::NetParameter net;
  std::array<int, 4> input;
  std::string output, source;
  precision prec;
  std::string fingerprint;
  graph g;
  std::mutex mutex;
  std::map<int, std::shared_ptr<const model>> plans;
  weights_store store;
  bool released = false;  // the file's weights dropped: no further plans
};

network::network(caffe_pb::NetParameter net, std::array<int, 4> input, std::string output, std::string source,
                 precision p)
    : s_(new state{std::move(net), input, std::move(output), std::move(source), std::move(p), {}, {}, {}, {}, {}}) {
  s_->g = make_graph(s_->net, input, s_->output, s_->source);
  const std::string bytes = s_->net.SerializeAsString();
  s_->fingerprint = fmt::format("{:016x}{:016x}", key_hash(bytes, 1), key_hash(bytes, 2));
  if (s_->prec.type != compute_type::int8) return;
  const calibration* c = s_->prec.scales.get();
  if (!c) throw error(fmt::format("{}: compute type int8 needs a calibration (option calibration)", s_->source));
  if (c->fingerprint != s_->fingerprint)
    throw error(fmt::format("calibration file '{}' was made for {} (fingerprint {}), not for this network (fingerprint "
                            "{}): calibrate it with cls_pred calibrate",
                            c->file, c->network, c->fingerprint, s_->fingerprint));
}

network::~network() = default;

std::shared_ptr<const model> network::plan(int threads) const {
  threads = std::max(1, threads);
  std::lock_guard<std::mutex> lock(s_->mutex);
  auto& planned = s_->plans[threads];
  if (planned) return planned;
  if (s_->released) {
    s_->plans.erase(threads);
    throw error(fmt::format("{}: planned for {} thread(s) only: its weights were kept in the kernels' layout alone",
                            s_->source, s_->plans.begin()->first));
  }
  auto m = std::make_shared<model>();
  m->source = s_->source;
  m->threads = threads;
  m->type = s_->prec.type;
  // oneDNN sizes a kernel's work for the threads of the thread that makes it.
  const int before = omp_get_max_threads();
  omp_set_num_threads(threads);
  try {
    planner p(s_->g, *m, s_->store, s_->source, s_->prec);
    p.build();
    p.allocate();
  } catch (const dnnl::error& e) {
    omp_set_num_threads(before);
    throw error(fmt::format("{}: oneDNN cannot plan the network: {}", s_->source, e.what()));
  } catch (...) {
    omp_set_num_threads(before);
    throw;
  }
  omp_set_num_threads(before);
  return planned = m;
}

// Frees the network's float blobs once a plan exists. Models already made keep working, since
// their steps hold converted copies; new plans are refused because the handlers read the blobs
// again.
void network::release_source_weights() {
  std::lock_guard<std::mutex> lock(s_->mutex);
  // Before the first plan the blobs are the single source of the weights, so they are kept.
  if (s_->plans.empty()) return;
  // Swapping with an empty field hands the memory to a temporary that frees it. Clearing the field
  // would keep its capacity.
  for (auto& l : *s_->net.mutable_layer())
    for (auto& b : *l.mutable_blobs()) google::protobuf::RepeatedField<float>().Swap(b.mutable_data());
  s_->released = true;
}

std::vector<int> network::planned_threads() const {
  std::lock_guard<std::mutex> lock(s_->mutex);
  std::vector<int> counts;
  for (const auto& [threads, m] : s_->plans) counts.push_back(threads);
  return counts;
}

std::size_t network::weight_bytes() const {
  std::lock_guard<std::mutex> lock(s_->mutex);
  // Counts converted weights once, however many plans and runners share them.
  return s_->store.bytes;
}

const std::string& network::fingerprint() const noexcept { return s_->fingerprint; }

compute_type network::type() const noexcept { return s_->prec.type; }

std::map<std::string, std::vector<float>> network::weight_max() const {
  std::lock_guard<std::mutex> lock(s_->mutex);
  return s_->store.weight_max;
}

std::vector<std::string> network::steps(int threads) const {
  const std::shared_ptr<const model> m = plan(threads);
  std::vector<std::string> lines;
  for (const step& st : m->steps) {
    if (!st.prim) {
      lines.push_back(fmt::format("{}: own f32", st.layer));
      continue;
    }
    std::string types;
    for (const auto& [arg, v] : st.values)
      if (arg == DNNL_ARG_SRC || arg == DNNL_ARG_SRC_0 || arg == DNNL_ARG_MULTIPLE_SRC || arg == DNNL_ARG_DST)
        types += fmt::format("{}{}", types.empty() ? "" : " -> ", type_name(m->values[v].desc.data_type()));
    for (const auto& [arg, mem] : st.fixed)
      if (arg == DNNL_ARG_WEIGHTS) types += fmt::format(", weights {}", type_name(mem.get_desc().data_type()));
    lines.push_back(fmt::format("{}: {} {} {}", st.layer,
                                dnnl_prim_kind2str(static_cast<dnnl_primitive_kind_t>(st.prim.get_kind())),
                                impl_name(st.prim), types));
  }
  return lines;
}

struct runner::state {
  std::shared_ptr<const model> m;
  dnnl::stream stream;
  void* arena = nullptr;
  void* scratch = nullptr;
  std::vector<memory> memories;                       // per value
  memory scratch_memory;
  std::vector<std::vector<dnnl_exec_arg_t>> args;     // per step
  std::vector<std::vector<const float*>> own_in;      // per step
  std::size_t bytes = 0;
  range_recorder* recorder = nullptr;
  std::vector<float> plain;                           // a value read out for the recorder

  explicit state(std::shared_ptr<const model> plan) : m(std::move(plan)), stream(m->eng) {}
  ~state() {
    std::free(arena);
    std::free(scratch);
  }
  // Two offsets add up: where the root lies in the arena and where the value lies inside its root.
  float* base(int v) const {
    return reinterpret_cast<float*>(static_cast<char*>(arena) + m->root_offset[v] + m->values[v].offset);
  }
};

namespace {
void* zeroed_buffer(std::size_t bytes) {
  // aligned_alloc wants a multiple of the alignment, so sizes are rounded up: 0 and 1 give 64
  // bytes, 65 gives 128. A plan without scratch memory therefore still gets a valid pointer.
  const std::size_t rounded = (std::max<std::size_t>(bytes, 1) + 63) / 64 * 64;
  void* p = std::aligned_alloc(64, rounded);
  if (!p) throw std::bad_alloc();
  std::memset(p, 0, rounded);
  return p;
}
}  // namespace

// Binds the plan to memory once, so that forward() has no argument lists to build.
runner::runner(std::shared_ptr<const model> plan) : s_(new state(std::move(plan))) {
  state& s = *s_;
  const model& m = *s.m;
  s.arena = zeroed_buffer(m.arena_bytes);
  s.bytes += m.arena_bytes;
  s.scratch = zeroed_buffer(m.scratch_bytes);
  s.bytes += m.scratch_bytes;
  s.scratch_memory = memory(memory::desc({static_cast<memory::dim>(std::max<std::size_t>(m.scratch_bytes, 1))},
                                         dt::u8, tag::x),
                            m.eng, s.scratch);
  // Aliases get a memory object too, each wrapping its own address in the arena without owning it.
  for (std::size_t v = 0; v < m.values.size(); ++v)
    s.memories.emplace_back(m.values[v].desc, m.eng, s.base(static_cast<int>(v)));
  for (const step& st : m.steps) {
    std::vector<dnnl_exec_arg_t> a;
    std::vector<const float*> in;
    if (st.prim) {
      for (const auto& [arg, v] : st.values) a.push_back({arg, s.memories[v].get()});
      for (const auto& [arg, mem] : st.fixed) a.push_back({arg, mem.get()});
      // Every primitive was created in user scratchpad mode and so must be handed one at each run.
      a.push_back({DNNL_ARG_SCRATCHPAD, s.scratch_memory.get()});
    } else {
      for (int v : st.own_in) in.push_back(s.base(v));
    }
    // Both lists grow at every step, one of them empty, so that forward() can use the step's index
    // for either.
    s.args.push_back(std::move(a));
    s.own_in.push_back(std::move(in));
  }
}

runner::~runner() = default;

void runner::record_ranges(range_recorder* r) {
  if (r && s_->m->type != compute_type::float32)
    throw error(fmt::format("{}: ranges are recorded on a float32 plan only", s_->m->source));
  s_->recorder = r;
}

namespace {
// The observed values complete after `step` (-1: the input), read out as planar floats.
void record(runner::state& s, int step) {
  const model& m = *s.m;
  for (const auto& o : m.observed) {
    if (o.step != step) continue;
    const memory::desc& d = m.values[o.value].desc;
    const dims extent = d.dims();
    const memory::desc plain = plain_desc(shape(extent.begin(), extent.end()));
    s.plain.resize(plain.get_size() / sizeof(float));
    memory out(plain, m.eng, s.plain.data());
    dnnl::reorder(s.memories[o.value], out).execute(s.stream, s.memories[o.value], out);
    s.stream.wait();
    s.recorder->add(o.name, s.plain.data(), s.plain.size());
  }
}
}  // namespace

const float* runner::forward(const float* input) {
  std::memcpy(this->input(), input, s_->m->input_count * sizeof(float));
  return forward();
}

float* runner::input() noexcept { return s_->base(s_->m->input); }

const float* runner::forward() {
  state& s = *s_;
  const model& m = *s.m;
  if (omp_get_max_threads() != m.threads) omp_set_num_threads(m.threads);
  if (s.recorder) record(s, -1);
  for (std::size_t i = 0; i < m.steps.size(); ++i) {
    const step& st = m.steps[i];
    for (const auto& [at, root] : m.zero_before)
      if (at == static_cast<int>(i)) std::memset(s.base(root), 0, m.values[root].desc.get_size());
    if (st.prim) {
      const dnnl_status_t status = dnnl_primitive_execute(st.prim.get(), s.stream.get(),
                                                          static_cast<int>(s.args[i].size()), s.args[i].data());
      if (status != dnnl_success)
        throw error(fmt::format("{}: oneDNN failed in step {} of {} (status {})", m.source, i, m.steps.size(),
                                static_cast<int>(status)));
    } else {
      st.own(s.own_in[i].data(), s.base(st.own_out));
    }
    if (s.recorder) record(s, static_cast<int>(i));
  }
  s.stream.wait();
  return s.base(m.output);
}

std::size_t runner::input_size() const noexcept { return s_->m->input_count; }
std::size_t runner::output_size() const noexcept { return s_->m->output_count; }
// Arena plus scratch memory. The shared weights are not part of it; see weight_bytes().
std::size_t runner::activation_bytes() const noexcept { return s_->bytes; }
int runner::threads() const noexcept { return s_->m->threads; }

}  // namespace cls_pred::native
