/*
 * Decides which element-wise layers a convolution or inner product computes as its own post-ops.
 * For each such node, fusions starts at the value it writes and walks forward, asking reader
 * whether the next layer, or a gated product, is the sole use of that value, and eltwise_functions
 * for the matching oneDNN functions. The graph is only read; the outcome is a map by node index,
 * in which a node that absorbs nothing has no entry.
 */
#include "cls_pred/native/fusion.h"

#include <algorithm>
#include <cmath>
#include <string>

namespace cls_pred::native {

std::vector<eltwise_fn> eltwise_functions(const caffe_pb::LayerParameter& l) {
  using dnnl::algorithm;
  std::vector<eltwise_fn> chain;
  const std::string& t = l.type();
  // A base of -1 is Caffe's default and stands for e, whose logarithm is 1.
  auto ln_of = [](float base) { return base == -1.f ? 1.f : std::log(base); };
  auto then = [&](algorithm alg, float alpha = 0, float beta = 0) { chain.push_back({alg, alpha, beta}); };
  if (t == "Sigmoid") {
    then(algorithm::eltwise_logistic);
  } else if (t == "TanH") {
    then(algorithm::eltwise_tanh);
  } else if (t == "AbsVal") {
    then(algorithm::eltwise_abs);
  } else if (t == "ELU") {
    then(algorithm::eltwise_elu, l.elu_param().alpha());
  } else if (t == "BNLL") {
    then(algorithm::eltwise_soft_relu);
  } else if (t == "Power") {
    const auto& p = l.power_param();
    then(algorithm::eltwise_linear, p.scale(), p.shift());
    // eltwise_pow computes alpha * x^beta, so the exponent goes in beta. A power of 1 needs no
    // second function.
    if (p.power() != 1.f) then(algorithm::eltwise_pow, 1.f, p.power());
  } else if (t == "Exp") {
    const auto& p = l.exp_param();
    // base^y equals e^(y ln base), so the logarithm is multiplied into scale and shift: base 2,
    // scale 1 and shift 0 give a linear factor of about 0.693 before the exp.
    const float k = ln_of(p.base());
    then(algorithm::eltwise_linear, p.scale() * k, p.shift() * k);
    then(algorithm::eltwise_exp);
  } else if (t == "GELU") {
    then(algorithm::eltwise_gelu_erf);
  } else if (t == "Clip") {
    then(algorithm::eltwise_clip, l.clip_param().min(), l.clip_param().max());
  } else {
    const auto& p = l.log_param();
    then(algorithm::eltwise_linear, p.scale(), p.shift());
    then(algorithm::eltwise_log);
    // Dividing by ln(base) changes the base; for 10 the factor is about 0.434. This makes a second
    // eltwise_linear in the chain, so fusions does not absorb a Log with an explicit base.
    if (p.base() != -1.f) then(algorithm::eltwise_linear, 1.f / std::log(p.base()), 0);
  }
  return chain;
}

namespace {

struct reader {
  const graph& g;
  std::vector<std::vector<int>> readers;  // per value, the nodes that read it (once per input)

  explicit reader(const graph& gr) : g(gr), readers(gr.shapes.size()) {
    for (std::size_t i = 0; i < g.nodes.size(); ++i)
      for (int v : g.nodes[i].in) readers[v].push_back(static_cast<int>(i));
  }

  // A node of one input and one output, not folded into another, that alone reads v.
  int only_reader(int v) const {
    // The network's output has to be written even if just one node reads it, so it ends a chain.
    if (readers[v].size() != 1 || v == g.output) return -1;
    const node& n = g.nodes[readers[v][0]];
    return !n.folded && n.in.size() == 1 && n.out.size() == 1 ? readers[v][0] : -1;
  }

  // Accepts the -1 that only_reader returns, so the two can be combined without a check between
  // them.
  bool is(int i, const char* type) const { return i >= 0 && g.nodes[i].layer->type() == type; }

  // An Eltwise PROD of v and `gate`, alone reading `gate`.
  int product_with(int v, int gate) const {
    if (readers[gate].size() != 1 || gate == g.output) return -1;
    const int p = readers[gate][0];
    const node& n = g.nodes[p];
    if (n.folded || n.layer->type() != "Eltwise" || n.in.size() != 2 || n.out.size() != 1) return -1;
    if (n.layer->eltwise_param().operation() != caffe_pb::EltwiseParameter::PROD || !binary_eltwise(*n.layer))
      return -1;
    const bool pair = (n.in[0] == v && n.in[1] == gate) || (n.in[0] == gate && n.in[1] == v);
    return pair ? p : -1;
  }

  // x * f(x) read from v by two nodes: the gate's chain and the product. Fills `f` with the fused
  // function and `nodes` with the absorbed nodes; returns the product's node, or -1.
  int gated(int v, bool whole_blocks, eltwise_fn& f, std::vector<int>& nodes) const {
    // Exactly two readers, the gate's first node and the product: a third would need v itself,
    // which is no longer written once both are absorbed.
    if (readers[v].size() != 2 || v == g.output) return -1;
    for (int first : readers[v]) {
      const node& n = g.nodes[first];
      if (n.folded || n.in.size() != 1 || n.out.size() != 1) continue;
      // Over a part block the Sigmoid falls through to the Power test, fails it and stays a
      // separate layer.
      if (is(first, "Sigmoid") && whole_blocks) {
        const int p = product_with(v, n.out[0]);
        if (p < 0) continue;
        f = {dnnl::algorithm::eltwise_swish, 1.f, 0.f};
        nodes = {first, p};
        return p;
      }
      if (is(first, "Power")) {
        const auto& pp = n.layer->power_param();
        // 1/6 has no exact float, so a scale rounded in decimal is allowed for: 0.1666667 passes,
        // 0.167 does not. 0.5 and 1 are exact and compared as such.
        const bool sixth = std::abs(pp.scale() - 1.f / 6) <= 1e-6f && pp.shift() == 0.5f && pp.power() == 1.f;
        const int clip = only_reader(n.out[0]);
        if (!sixth || !is(clip, "Clip")) continue;
        const auto& cp = g.nodes[clip].layer->clip_param();
        if (cp.min() != 0.f || cp.max() != 1.f) continue;
        const int p = product_with(v, g.nodes[clip].out[0]);
        if (p < 0) continue;
        f = {dnnl::algorithm::eltwise_hardswish, 0.f, 0.f};
        nodes = {first, clip, p};
        return p;
      }
    }
    return -1;
  }
};

}  // namespace

std::map<int, fusion> fusions(const graph& g, std::int64_t block) {
  // oneDNN 2.6 computes a function that comes twice in one chain of post-ops with the first one's
  // parameters (Clip to [0, 1] then to [0, 0.75] gives [0, 1]): a chain holds each function once.
  const auto fits = [](const fusion& f, const node& n, const std::vector<eltwise_fn>& more) {
    std::vector<dnnl::algorithm> used;
    // The layer's own folded ReLU counts as part of the chain, so a further ReLU function cannot
    // join it.
    if (n.relu_slope) used.push_back(dnnl::algorithm::eltwise_relu);
    for (const eltwise_fn& fn : f.post) used.push_back(fn.alg);
    for (const eltwise_fn& fn : more) {
      // Also catches a repeat inside the layer being added, since each accepted function joins the
      // list at once.
      if (std::find(used.begin(), used.end(), fn.alg) != used.end()) return false;
      used.push_back(fn.alg);
    }
    return true;
  };
  const reader r(g);
  // The value each layer's folded BatchNorm / ReLU leave it writing.
  std::vector<int> last(g.nodes.size(), -1);
  for (std::size_t i = 0; i < g.nodes.size(); ++i) {
    const node& n = g.nodes[i];
    // Where several nodes are folded into one layer, the last in node order wins: after a
    // BatchNorm and a ReLU it is the ReLU's output.
    if (n.folded && n.into >= 0) last[n.into] = n.out[0];
  }
  std::map<int, fusion> out;
  for (std::size_t i = 0; i < g.nodes.size(); ++i) {
    const node& n = g.nodes[i];
    const std::string& t = n.layer->type();
    if (n.folded || (t != "Convolution" && t != "InnerProduct") || n.out.size() != 1) continue;
    fusion f;
    int v = last[i] >= 0 ? last[i] : n.out[0];
    // Each round moves v past one layer or one gated product. A value with one reader can only
    // continue a chain and one with two readers only a gate, so a chain layer refused by fits also
    // ends the walk.
    for (;;) {
      if (v == g.output) break;
      const int e = r.only_reader(v);
      const std::vector<eltwise_fn> fns =
          e >= 0 && is_elementwise(g.nodes[e].layer->type()) ? eltwise_functions(*g.nodes[e].layer) : std::vector<eltwise_fn>{};
      if (!fns.empty() && fits(f, n, fns)) {
        f.post.insert(f.post.end(), fns.begin(), fns.end());
        f.absorbed.push_back(e);
        v = g.nodes[e].out[0];
        continue;
      }
      eltwise_fn gate{};
      std::vector<int> nodes;
      const shape& s = g.shapes[v];
      // The block rule concerns 4-D values alone: with a block of 16, 48 channels allow the swish
      // and 40 do not, while an inner product's 2-D output does.
      const int p = r.gated(v, s.size() != 4 || s[1] % block == 0, gate, nodes);
      std::vector<eltwise_fn> gates{gate};
      if (p >= 0 && g.nodes[p].relu_slope) gates.push_back({dnnl::algorithm::eltwise_relu, *g.nodes[p].relu_slope, 0.f});
      // The gate and its ReLU are tested together, so both are taken or neither, and nothing has
      // been added to f when the walk stops here.
      if (p < 0 || !fits(f, n, gates)) break;
      f.post.insert(f.post.end(), gates.begin(), gates.end());
      f.absorbed.insert(f.absorbed.end(), nodes.begin(), nodes.end());
      v = g.nodes[p].out[0];
    }
    if (f.absorbed.empty()) continue;
    f.result = v;
    out[static_cast<int>(i)] = std::move(f);
  }
  return out;
}

}  // namespace cls_pred::native
