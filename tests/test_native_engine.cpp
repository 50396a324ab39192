// The native engine against OpenCV's Caffe importer on networks built here for each operator and
// each case of its parameters that changes what a kernel must do (Caffe's rounding of pooling
// sizes and its average divisor at the border, a padded 1 x 1 convolution, concat parts that do
// or do not start at a channel block, fused activations, a result read mid-network), and its
// errors, shared weights and runners on threads.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <functional>
#include <thread>

#include "cls_pred/native/model.h"
#include "fixtures/error_of.h"
#include "fixtures/files.h"
#include "fixtures/layer_net.h"

using namespace cls_pred;
using fixtures::layer_net;

namespace {

struct net_case {
  const char* name;
  int c, h, w;
  std::function<std::string(layer_net&)> build;  // returns the output to read
};

std::vector<float> native_forward(const layer_net& n, const std::string& output, int threads = 1) {
  const auto& in = n.net().layer(0).input_param().shape(0);
  const std::array<int, 4> shape{1, static_cast<int>(in.dim(1)), static_cast<int>(in.dim(2)), static_cast<int>(in.dim(3))};
  const native::network net(n.net(), shape, output, "test net");
  native::runner r(net.plan(threads));
  const float* o = r.forward(n.input().data());
  return std::vector<float>(o, o + r.output_size());
}

void expect_same_as_opencv(const net_case& c) {
  layer_net n(c.c, c.h, c.w);
  const std::string output = c.build(n);
  const fixtures::temp_dir dir("native");
  const auto [prototxt, caffemodel] = n.write(dir.path, "net");
  const std::vector<float> want = fixtures::opencv_caffe_forward(prototxt, caffemodel, {1, c.c, c.h, c.w}, n.input(), output);
  const std::vector<float> got = native_forward(n, output);
  ASSERT_EQ(got.size(), want.size()) << c.name;
  float worst = 0;
  for (std::size_t i = 0; i < got.size(); ++i)
    worst = std::max(worst, std::abs(got[i] - want[i]) / std::max(1.f, std::abs(want[i])));
  EXPECT_LT(worst, 1e-5f) << c.name;
}

const std::vector<net_case>& cases() {
  using P = caffe_pb::PoolingParameter;
  static const std::vector<net_case> all = {
      {"max pooling, size rounded up", 3, 7, 7, [](layer_net& n) { n.pool("p", "data", false, 3, 2); return "p"; }},
      {"average pooling, rounded up without padding: the valid cells", 3, 8, 8,
       [](layer_net& n) { n.pool("p", "data", true, 3, 2); return "p"; }},
      {"average pooling with padding inside which every window ends: the whole window", 2, 5, 5,
       [](layer_net& n) { n.pool("p", "data", true, 3, 2, 1); return "p"; }},
      {"average pooling whose last window reaches past the padding", 2, 6, 6,
       [](layer_net& n) { n.pool("p", "data", true, 3, 2, 1); return "p"; }},
      {"average pooling padded more than its stride", 2, 9, 9,
       [](layer_net& n) { n.pool("p", "data", true, 4, 3, 2); return "p"; }},
      {"max pooling with padding, last window dropped", 2, 6, 6,
       [](layer_net& n) { n.pool("p", "data", false, 2, 2, 1); return "p"; }},
      {"global average pooling", 5, 7, 9,
       [](layer_net& n) {
         auto* p = n.add("g", "Pooling", {"data"}).mutable_pooling_param();
         p->set_global_pooling(true);
         p->set_pool(P::AVE);
         return "g";
       }},
      {"rectangular pooling window", 3, 9, 8,
       [](layer_net& n) {
         auto* p = n.add("p", "Pooling", {"data"}).mutable_pooling_param();
         p->set_pool(P::AVE);
         // Both pads: OpenCV's importer takes pad_h only together with pad_w.
         p->set_kernel_h(3), p->set_kernel_w(2), p->set_stride_h(2), p->set_stride_w(1), p->set_pad_h(1), p->set_pad_w(0);
         return "p";
       }},
      {"convolution, stride, pad, fused ReLU", 3, 11, 11,
       [](layer_net& n) { n.conv("c", "data", 3, 20, 3, 2, 1); n.relu("r", "c"); n.pool("p", "c", false, 2, 2); return "p"; }},
      {"grouped convolution without bias", 4, 9, 9,
       [](layer_net& n) { n.conv("c", "data", 4, 6, 3, 1, 1, 2, false); return "c"; }},
      {"leaky ReLU", 4, 9, 9,
       [](layer_net& n) { n.conv("c", "data", 4, 6, 3, 1, 1); n.relu("r", "c", 0.1f); n.pool("p", "c", true, 2, 2); return "p"; }},
      {"LRN across channels", 12, 6, 6,
       [](layer_net& n) {
         auto* p = n.add("n", "LRN", {"data"}).mutable_lrn_param();
         p->set_local_size(5), p->set_alpha(0.5f), p->set_beta(0.75f);
         return "n";
       }},
      {"depthwise convolution", 16, 9, 9, [](layer_net& n) { n.conv("c", "data", 16, 16, 3, 1, 1, 16); return "c"; }},
      {"dilated convolution", 3, 12, 12,
       [](layer_net& n) {
         n.conv("c", "data", 3, 8, 3, 1, 2).mutable_convolution_param()->add_dilation(2);
         return "c";
       }},
      {"padded 1 x 1 convolution", 32, 6, 6, [](layer_net& n) { n.conv("c", "data", 32, 40, 1, 1, 1); return "c"; }},
      {"inner product on a 4-axis input, ReLU, inner product, softmax", 3, 5, 5,
       [](layer_net& n) {
         auto& a = n.add("ip1", "InnerProduct", {"data"});
         a.mutable_inner_product_param()->set_num_output(30);
         n.add_blob(a, {30, 75});
         n.add_blob(a, {30});
         n.relu("r", "ip1");
         auto& b = n.add("ip2", "InnerProduct", {"ip1"});
         b.mutable_inner_product_param()->set_num_output(10);
         n.add_blob(b, {10, 30});
         n.add_blob(b, {10});
         n.add("prob", "Softmax", {"ip2"});
         return "prob";
       }},
      {"inner product after a convolution in blocked layout", 3, 8, 8,
       [](layer_net& n) {
         n.conv("c", "data", 3, 24, 3);
         auto& a = n.add("ip", "InnerProduct", {"c"});
         a.mutable_inner_product_param()->set_num_output(7);
         n.add_blob(a, {7, 24 * 6 * 6});
         n.add_blob(a, {7});
         return "ip";
       }},
      {"LRN within channels", 4, 7, 7,
       [](layer_net& n) {
         auto* p = n.add("n", "LRN", {"data"}).mutable_lrn_param();
         p->set_local_size(3), p->set_alpha(0.5f), p->set_beta(0.75f);
         p->set_norm_region(caffe_pb::LRNParameter::WITHIN_CHANNEL);
         return "n";
       }},
      {"fire module: concat of two convolutions written in place", 16, 9, 9,
       [](layer_net& n) {
         n.conv("s", "data", 16, 8, 1);
         n.relu("rs", "s");
         n.conv("e1", "s", 8, 32, 1);
         n.relu("r1", "e1");
         n.conv("e3", "s", 8, 16, 3, 1, 1);
         n.relu("r3", "e3");
         n.add("cat", "Concat", {"e1", "e3"});
         n.pool("p", "cat", true, 3, 2);
         return "p";
       }},
      {"concat of parts off the channel blocks, one read twice", 3, 6, 6,
       [](layer_net& n) {
         n.conv("a", "data", 3, 5, 3, 1, 1);
         n.conv("b", "data", 3, 7, 1);
         n.pool("p", "data", false, 3, 1, 1);
         n.add("cat", "Concat", {"a", "b", "p", "a"});
         n.add("drop", "Dropout", {"cat"}, "cat");
         n.add("sm", "Softmax", {"cat"});
         return "sm";
       }},
      {"element-wise layers, one after another", 3, 6, 6,
       [](layer_net& n) {
         n.add("sig", "Sigmoid", {"data"});
         n.add("tanh", "TanH", {"sig"});
         n.add("abs", "AbsVal", {"data"});
         n.add("elu", "ELU", {"data"}).mutable_elu_param()->set_alpha(0.7f);
         n.add("bnll", "BNLL", {"elu"});
         auto* pw = n.add("pow", "Power", {"bnll"}).mutable_power_param();
         pw->set_power(2), pw->set_scale(0.5f), pw->set_shift(1);
         auto* ex = n.add("exp", "Exp", {"tanh"}).mutable_exp_param();
         ex->set_base(2), ex->set_scale(0.5f), ex->set_shift(0.1f);
         n.add("sum", "Concat", {"pow", "exp", "abs"});
         return "sum";
       }},
      {"the result read at a layer before the end", 3, 8, 8,
       [](layer_net& n) {
         n.conv("c1", "data", 3, 16, 3);
         n.relu("r1", "c1");
         n.conv("c2", "c1", 16, 8, 3);
         n.add("prob", "Softmax", {"c2"});
         return "r1";
       }},
  };
  return all;
}

TEST(native_engine, equals_opencvs_caffe_importer_on_each_operator) {
  for (const auto& c : cases()) expect_same_as_opencv(c);
}

// OpenCV's importer leaves out LRN's k (it reads a "bias" that Caffe does not have); Caffe's
// across-channel form is x / (k + alpha / n * sum of squares)^beta.
TEST(native_engine, lrn_across_channels_adds_k_as_caffe_does) {
  layer_net n(3, 1, 2);
  auto* p = n.add("n", "LRN", {"data"}).mutable_lrn_param();
  p->set_local_size(3), p->set_alpha(0.6f), p->set_beta(0.75f), p->set_k(2);
  const std::vector<float> got = native_forward(n, "n");
  const std::vector<float>& x = n.input();  // 3 channels of 2 cells
  ASSERT_EQ(got.size(), 6u);
  for (int c = 0; c < 3; ++c)
    for (int i = 0; i < 2; ++i) {
      double sum = 0;
      for (int d = std::max(0, c - 1); d <= std::min(2, c + 1); ++d) sum += x[d * 2 + i] * x[d * 2 + i];
      EXPECT_NEAR(got[c * 2 + i], x[c * 2 + i] / std::pow(2 + 0.6 / 3 * sum, 0.75), 1e-6) << c << " " << i;
    }
}

// Caffe's Log, log_base(shift + scale x), against its formula.
TEST(native_engine, log_takes_its_base_scale_and_shift) {
  layer_net n(2, 2, 3);
  auto* p = n.add("log", "Log", {"data"}).mutable_log_param();
  p->set_base(10), p->set_scale(2), p->set_shift(3);
  const std::vector<float> got = native_forward(n, "log");
  ASSERT_EQ(got.size(), n.input().size());
  for (std::size_t i = 0; i < got.size(); ++i) EXPECT_NEAR(got[i], std::log10(3 + 2 * n.input()[i]), 1e-5) << i;
}

TEST(native_engine, errors_name_the_layer_its_type_and_the_fault) {
  const auto plan_of = [](const layer_net& n, const std::string& output = "x") {
    return fixtures::error_of([&] { native::network(n.net(), {1, 3, 8, 8}, output, "net.prototxt").plan(1); });
  };
  {
    layer_net n(3, 8, 8);
    n.add("x", "Swish", {"data"});
    EXPECT_NE(plan_of(n).find("net.prototxt: layer 'x' (Swish): the native engine does not run this type; it runs "
                              "Input, Convolution"),
              std::string::npos)
        << plan_of(n);
  }
  {
    layer_net n(3, 8, 8);
    n.add("x", "ReLU", {"nowhere"});
    EXPECT_EQ(plan_of(n), "net.prototxt: layer 'x' (ReLU): bottom 'nowhere' is produced by no layer before it");
  }
  {
    layer_net n(3, 8, 8);
    auto& c = n.add("x", "Convolution", {"data"});
    c.mutable_convolution_param()->set_num_output(4);
    c.mutable_convolution_param()->add_kernel_size(3);
    n.add_blob(c, {4, 3, 3, 2});
    EXPECT_EQ(plan_of(n), "net.prototxt: layer 'x' (Convolution): weight blob 0 holds 72 values where its shape needs 108");
  }
  {
    layer_net n(3, 8, 8);
    n.conv("x", "data", 3, 4, 9);
    EXPECT_EQ(plan_of(n), "net.prototxt: layer 'x' (Convolution): kernel larger than its 8 x 8 input");
  }
  {
    layer_net n(3, 8, 8);
    n.conv("x", "data", 3, 4, 3);
    EXPECT_EQ(plan_of(n, "prob"), "net.prototxt: no blob or layer 'prob' to read the result from");
  }
}

TEST(native_engine, runners_share_the_plans_weights_and_run_at_once_on_threads) {
  layer_net n(3, 32, 32);
  n.conv("c1", "data", 3, 32, 3, 1, 1);
  n.relu("r1", "c1");
  n.pool("p1", "c1", false, 2, 2);
  n.conv("c2", "p1", 32, 64, 3, 1, 1);
  n.relu("r2", "c2");
  n.pool("p2", "c2", true, 2, 2);
  auto& ip = n.add("ip", "InnerProduct", {"p2"});
  ip.mutable_inner_product_param()->set_num_output(10);
  n.add_blob(ip, {10, 64 * 8 * 8});
  n.add_blob(ip, {10});
  n.add("prob", "Softmax", {"ip"});
  const native::network net(n.net(), {1, 3, 32, 32}, "prob", "net");
  const auto plan = net.plan(1);
  // The weights are held once by the network; a runner adds its activations only.
  const std::size_t weights = net.weight_bytes();
  EXPECT_GE(weights, (32 * 27 + 64 * 32 * 9 + 10 * 4096) * sizeof(float));
  const std::vector<float> one = native_forward(n, "prob");
  std::vector<std::vector<float>> got(6);
  std::vector<std::thread> threads;
  for (auto& g : got)
    threads.emplace_back([&] {
      native::runner r(plan);
      EXPECT_LT(r.activation_bytes(), weights);
      for (int i = 0; i < 20; ++i) {
        const float* o = r.forward(n.input().data());
        g.assign(o, o + r.output_size());
      }
    });
  for (auto& t : threads) t.join();
  for (const auto& g : got) EXPECT_EQ(g, one);
  // A plan for four threads computes the same within rounding and shares the weights whose
  // layout it keeps; asked again, the same plan.
  const auto four = net.plan(4);
  EXPECT_EQ(net.plan(4), four);
  native::runner r4(four);
  const float* o = r4.forward(n.input().data());
  for (std::size_t i = 0; i < one.size(); ++i) EXPECT_NEAR(o[i], one[i], 1e-6);
  EXPECT_LT(net.weight_bytes(), 2 * weights);
}

}  // namespace
