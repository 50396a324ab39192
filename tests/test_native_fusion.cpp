// The element-wise layers a convolution or inner product computes as its post-ops: which ones
// fold (the graph), and that the folded network computes what the layers compute apart.
#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <cmath>
#include <functional>
#include <ostream>
#include <map>
#include <string>
#include <vector>

#include "cls_pred/native/fusion.h"
#include "cls_pred/native/graph.h"
#include "cls_pred/native/model.h"
#include "fixtures/layer_net.h"

using namespace cls_pred;
using fixtures::layer_net;

namespace {

// Caffe's Power is (scale * x + shift) ^ power. The exponent is left at its default of 1, so this
// layer is the straight line scale * x + shift.
caffe_pb::LayerParameter& power(layer_net& n, const std::string& name, const std::string& bottom, float scale,
                                float shift) {
  auto& l = n.add(name, "Power", {bottom});
  l.mutable_power_param()->set_scale(scale);
  l.mutable_power_param()->set_shift(shift);
  return l;
}

void clip(layer_net& n, const std::string& name, const std::string& bottom, float low, float high) {
  auto* p = n.add(name, "Clip", {bottom}).mutable_clip_param();
  p->set_min(low);
  p->set_max(high);
}

// The order of a and b is the order of the layer's bottoms. hard_swish passes x first and swish
// passes the gate first, so between them the cases cover a product that reads the convolution from
// either side.
void product(layer_net& n, const std::string& name, const std::string& a, const std::string& b) {
  n.add(name, "Eltwise", {a, b}).mutable_eltwise_param()->set_operation(caffe_pb::EltwiseParameter::PROD);
}

// x * HardSigmoid(x) as the importer writes HardSwish.
void hard_swish(layer_net& n, const std::string& x, const std::string& top) {
  // x / 6 + 0.5 reaches 0 at x = -3 and 1 at x = 3, the points where the Clip after it takes over.
  // x itself is read twice, here and by the product, and a fold has to allow for that second
  // reader.
  power(n, top + "/linear", x, 1.f / 6, 0.5f);
  clip(n, top + "/gate", top + "/linear", 0, 1);
  product(n, top, x, top + "/gate");
}

void swish(layer_net& n, const std::string& x, const std::string& top) {
  n.add(top + "/gate", "Sigmoid", {x});
  product(n, top, top + "/gate", x);
}

float sigmoid(float v) { return 1 / (1 + std::exp(-v)); }
// For v = 1.5 this is 0.25 + 0.5 = 0.75; for v = 4 the line gives 1.17 and the bound makes it 1.
float hard_sigmoid(float v) { return std::min(1.f, std::max(0.f, v / 6 + 0.5f)); }

struct fusion_case {
  const char* name;
  // The test asks for fusions with a block of 16. 16 and 32 channels fill their blocks, while 20
  // leaves 4 channels over and 24 leaves 8.
  int channels;  // of the convolution "c" on a 3 x 6 x 6 input
  std::function<std::string(layer_net&)> after;  // the layers after "c"; returns the output
  // Names in the order of the fusion's own list, which the test compares element by element. Empty
  // means that nothing may fold.
  std::vector<std::string> absorbed;             // what runs inside "c"
  // Written by hand from the layers' formulas, so the expected values don't depend on the engine's
  // own element-wise code.
  std::function<float(float)> f;                 // the output as a function of c's output
};

// GoogleTest finds this overload by argument lookup and prints the case's name in place of the raw
// bytes of the struct.
void PrintTo(const fusion_case& c, std::ostream* os) { *os << c.name; }

const std::vector<fusion_case>& fusion_cases() {
  static const std::vector<fusion_case> all = {
      {"hardswish over whole channel blocks", 16, [](layer_net& n) { hard_swish(n, "c", "hs"); return "hs"; },
       {"hs/linear", "hs/gate", "hs"}, [](float v) { return v * hard_sigmoid(v); }},
      {"hardswish over part of a block", 20, [](layer_net& n) { hard_swish(n, "c", "hs"); return "hs"; },
       {"hs/linear", "hs/gate", "hs"}, [](float v) { return v * hard_sigmoid(v); }},
      {"swish over whole channel blocks, product in either order", 32, [](layer_net& n) { swish(n, "c", "sw"); return "sw"; },
       {"sw/gate", "sw"}, [](float v) { return v * sigmoid(v); }},
      {"swish over part of a block stays apart", 24, [](layer_net& n) { swish(n, "c", "sw"); return "sw"; }, {},
       [](float v) { return v * sigmoid(v); }},
      {"hardsigmoid, then a second Clip apart (oneDNN would clip it to the first one's bounds)", 16,
       [](layer_net& n) {
         // For v = 2 the line gives 1, the first Clip keeps 1 and the second lowers it to 0.75.
         // Both Clips have the lower bound 0 and 0.75 < 1, so the reference function can use the
         // tighter pair alone.
         power(n, "lin", "c", 0.25f, 0.5f);
         clip(n, "hs", "lin", 0, 1);
         clip(n, "six", "hs", 0, 0.75f);
         return "six";
       },
       {"lin", "hs"}, [](float v) { return std::min(0.75f, std::max(0.f, v * 0.25f + 0.5f)); }},
      {"a chain stops at a function it has already", 16,
       [](layer_net& n) {
         // Sigmoid, Power and TanH are three different functions and fold one after another. The
         // next layer, "q", is a second Power, so the chain ends at "t" and "q" runs as a layer of
         // its own.
         n.add("s", "Sigmoid", {"c"});
         power(n, "p", "s", 2, 1);
         n.add("t", "TanH", {"p"});
         power(n, "q", "t", 0.5f, -1);
         return "q";
       },
       {"s", "p", "t"}, [](float v) { return std::tanh(2 * sigmoid(v) + 1) * 0.5f - 1; }},
      {"a value read twice stays apart", 16,
       [](layer_net& n) {
         // "c" has three readers here: "s", "twice" and "out". Folding up to "twice" would leave
         // "out" without the plain value of "c". The 16 channels fill a block, so the block size
         // is not what keeps these layers apart.
         n.add("s", "Sigmoid", {"c"});
         product(n, "twice", "s", "c");
         n.add("t", "TanH", {"twice"});
         product(n, "out", "t", "c");
         return "out";
       },
       {}, [](float v) { return std::tanh(v * sigmoid(v)) * v; }},
  };
  return all;
}

class native_fusion : public testing::TestWithParam<fusion_case> {};

TEST_P(native_fusion, folds_where_it_may_and_equals_the_layers_apart) {
  const fusion_case& c = GetParam();
  layer_net n(3, 6, 6);
  n.conv("c", "data", 3, c.channels, 3, 1, 1);
  const std::string output = c.after(n);
  const native::graph g = native::make_graph(n.net(), {1, 3, 6, 6}, output, "net");
  const auto fused = native::fusions(g, 16);
  std::vector<std::string> absorbed;
  // With no fusion the loop body does not run and the list stays empty, which is what the cases
  // that stay apart expect.
  for (const auto& [i, f] : fused) {
    // The keys of the result are node indices of the computing layer, and "c" is the one
    // convolution in these nets.
    EXPECT_EQ(g.nodes[i].layer->name(), "c");
    for (int e : f.absorbed) absorbed.push_back(g.nodes[e].layer->name());
  }
  EXPECT_EQ(absorbed, c.absorbed);

  // Builds a network that ends at the named layer and copies its output into a vector, because the
  // runner goes away when the lambda returns.
  const auto forward = [&](const std::string& out) {
    const native::network net(n.net(), {1, 3, 6, 6}, out, "net");
    native::runner r(net.plan(1));
    const float* o = r.forward(n.input().data());
    return std::vector<float>(o, o + r.output_size());
  };
  // A network that ends at "c" has nothing after the convolution to fold, so it gives the plain
  // input of f. Both networks read the same n.net() and the same input, so their weights agree.
  const std::vector<float> conv = forward("c"), got = forward(output);
  // The loop below indexes both vectors by the size of one, so a mismatch has to end the test
  // here.
  ASSERT_EQ(got.size(), conv.size());
  float worst = 0;
  for (std::size_t i = 0; i < got.size(); ++i) worst = std::max(worst, std::abs(got[i] - c.f(conv[i])));
  EXPECT_LT(worst, 1e-5f);
}

INSTANTIATE_TEST_SUITE_P(cases, native_fusion, testing::ValuesIn(fusion_cases()),
                         [](const testing::TestParamInfo<fusion_case>& i) {
                           // GoogleTest accepts letters, digits and underscores in a parameter's
                           // name, so the spaces and punctuation of the case names become '_'. Two
                           // cases whose names differ just in punctuation would collide.
                           std::string s;
                           for (const char* p = i.param.name; *p; ++p)
                             s += std::isalnum(static_cast<unsigned char>(*p)) ? *p : '_';
                           return s;
                         });

// An inner product computes the GELU after it; the classifier of a Vision Transformer's block.
TEST(native_fusion_inner_product, computes_the_gelu_after_it) {
  layer_net n(3, 4, 4);
  auto& ip = n.add("fc", "InnerProduct", {"data"});
  ip.mutable_inner_product_param()->set_num_output(24);
  // The input of 3 x 4 x 4 is flattened to 48 values, hence 24 outputs by 48 inputs; the blob
  // after it is the bias.
  n.add_blob(ip, {24, 48});
  n.add_blob(ip, {24});
  n.add("g", "GELU", {"fc"});
  const native::graph gr = native::make_graph(n.net(), {1, 3, 4, 4}, "g", "net");
  ASSERT_EQ(native::fusions(gr, 16).size(), 1u);
  const auto forward = [&](const std::string& out) {
    const native::network net(n.net(), {1, 3, 4, 4}, out, "net");
    native::runner r(net.plan(1));
    const float* o = r.forward(n.input().data());
    return std::vector<float>(o, o + r.output_size());
  };
  const std::vector<float> fc = forward("fc"), got = forward("g");
  ASSERT_EQ(got.size(), fc.size());
  // The reference is the exact GELU, x / 2 * (1 + erf(x / sqrt(2))). The tanh approximation
  // differs from it by more than the tolerance of 1e-5.
  for (std::size_t i = 0; i < got.size(); ++i)
    EXPECT_NEAR(got[i], 0.5f * fc[i] * (1 + std::erf(fc[i] / std::sqrt(2.f))), 1e-5f) << i;
}

}  // namespace
