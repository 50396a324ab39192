// The native engine against OpenCV's Caffe importer on networks built here for each operator and
// each case of its parameters that changes what a kernel must do (Caffe's rounding of pooling
// sizes and its average divisor at the border, a padded 1 x 1 convolution, concat parts that do
// or do not start at a channel block, fused activations, a result read mid-network), and its
// errors, shared weights and runners on threads.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <functional>
#include <map>
#include <thread>

#include "cls_pred/native/graph.h"
#include "cls_pred/native/model.h"
#include "fixtures/error_of.h"
#include "fixtures/files.h"
#include "fixtures/layer_net.h"

using namespace cls_pred;
using fixtures::layer_net;

namespace {

// One network to compare: the size of its single input sample, and a function that adds layers
// after the input blob "data" and returns the name of the blob or layer whose values are compared.
struct net_case {
  const char* name;
  int c, h, w;
  std::function<std::string(layer_net&)> build;  // returns the output to read
};

// Runs the network once on its own input. The shape comes from layer 0, which must therefore be
// the Input layer, with a batch of one. The result is copied into a vector before the local runner
// is destroyed.
std::vector<float> native_forward(const layer_net& n, const std::string& output, int threads = 1) {
  const auto& in = n.net().layer(0).input_param().shape(0);
  const std::array<int, 4> shape{1, static_cast<int>(in.dim(1)), static_cast<int>(in.dim(2)), static_cast<int>(in.dim(3))};
  const native::network net(n.net(), shape, output, "test net");
  native::runner r(net.plan(threads));
  const float* o = r.forward(n.input().data());
  return std::vector<float>(o, o + r.output_size());
}

// Builds the network once and gives the same weights and input to both engines: OpenCV reads them
// from files written to a temporary folder, the native engine takes the message in memory.
void expect_same_as_opencv(const net_case& c) {
  layer_net n(c.c, c.h, c.w);
  const std::string output = c.build(n);
  const fixtures::temp_dir dir("native");
  const auto [prototxt, caffemodel] = n.write(dir.path, "net");
  const std::vector<float> want = fixtures::opencv_caffe_forward(prototxt, caffemodel, {1, c.c, c.h, c.w}, n.input(), output);
  const std::vector<float> got = native_forward(n, output);
  // The loop below indexes both vectors by the length of one, so a difference in size must stop
  // the test here.
  ASSERT_EQ(got.size(), want.size()) << c.name;
  // The error is absolute for expected values up to 1 and relative above: at 0.01 a difference of
  // 1e-5 is the limit, at 200 it is 0.002. Small values near zero thus do not inflate it.
  float worst = 0;
  for (std::size_t i = 0; i < got.size(); ++i)
    worst = std::max(worst, std::abs(got[i] - want[i]) / std::max(1.f, std::abs(want[i])));
  EXPECT_LT(worst, 1e-5f) << c.name;
}

// Caffe's BatchNorm blobs: the mean, a positive variance, both times the moving-average factor.
caffe_pb::LayerParameter& batch_norm(layer_net& n, const std::string& name, const std::string& bottom, int channels,
                                     float factor = 2, std::string top = "") {
  auto& l = n.add(name, "BatchNorm", {bottom}, top);
  n.add_blob(l, {channels});
  n.add_blob(l, {channels}, 0.4f);
  // Stored statistics are multiplied by the factor because Caffe divides them by it again. With
  // factor 2 a raw value of -0.3 is stored as (0.3 + 0.1) * 2 = 0.8 and used as 0.4; the added 0.1
  // keeps the variance away from zero.
  for (float& v : *l.mutable_blobs(1)->mutable_data()) v = (std::abs(v) + 0.1f) * factor;
  for (float& v : *l.mutable_blobs(0)->mutable_data()) v *= factor;
  // The third blob is the factor itself, a single value with shape 1. With a factor of 0 Caffe
  // takes mean and variance as 0 rather than dividing by it.
  l.add_blobs()->add_data(factor);
  l.mutable_blobs(2)->mutable_shape()->add_dim(1);
  return l;
}

// Adds a Scale whose factors, and bias if asked for, both have the shape `span`. An empty span
// means a scalar. The axis stays at Caffe's default of 1 unless the caller sets it on the returned
// layer.
caffe_pb::LayerParameter& scale(layer_net& n, const std::string& name, const std::string& bottom,
                                std::vector<std::int64_t> span, bool bias, std::string top = "") {
  auto& l = n.add(name, "Scale", {bottom}, top);
  n.add_blob(l, span, 1.5f);
  // The number of blobs must agree with bias_term, so both follow the same flag.
  if (bias) n.add_blob(l, span);
  l.mutable_scale_param()->set_bias_term(bias);
  return l;
}

// Adds an Eltwise over the given bottoms. Without coeff a SUM weighs its bottoms by Caffe's
// default of 1.
caffe_pb::LayerParameter& eltwise(layer_net& n, const std::string& name, std::vector<std::string> bottoms,
                                  caffe_pb::EltwiseParameter::EltwiseOp op, std::vector<float> coeff = {}) {
  auto& l = n.add(name, "Eltwise", std::move(bottoms));
  l.mutable_eltwise_param()->set_operation(op);
  for (float c : coeff) l.mutable_eltwise_param()->add_coeff(c);
  return l;
}

// `k` is the number of input values behind one output, the product of the dimensions from `axis`
// on: 48 for an input of 3 x 4 x 4 with axis 1. The caller must work it out, since the weight blob
// is shaped num_output x k from it.
caffe_pb::LayerParameter& inner_product(layer_net& n, const std::string& name, const std::string& bottom, int k,
                                        int num_output, int axis = 1) {
  auto& l = n.add(name, "InnerProduct", {bottom});
  l.mutable_inner_product_param()->set_num_output(num_output);
  if (axis != 1) l.mutable_inner_product_param()->set_axis(axis);
  n.add_blob(l, {num_output, k});
  n.add_blob(l, {num_output});
  return l;
}

// The table is built on the first call and lives until the program ends, so the returned reference
// stays valid. In calls of conv the numbers are input channels, output channels, kernel, stride,
// pad and group.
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
         // No kernel is set: the window is the whole 7 x 9 plane, which leaves one mean for each
         // of the 5 channels.
         auto* p = n.add("g", "Pooling", {"data"}).mutable_pooling_param();
         p->set_global_pooling(true);
         p->set_pool(P::AVE);
         return "g";
       }},
      {"rectangular pooling window", 3, 9, 8,
       [](layer_net& n) {
         // Height and width differ in kernel, stride and pad, so exchanging them anywhere shows.
         // The result is 5 rows, (9 + 2 - 3) / 2 + 1, by 7 columns, (8 - 2) / 1 + 1.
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
         // The sum of squares over 5 neighbouring channels is weighted by alpha / 5 = 0.1. With 12
         // channels there are full windows in the middle and clipped ones at both ends.
         auto* p = n.add("n", "LRN", {"data"}).mutable_lrn_param();
         p->set_local_size(5), p->set_alpha(0.5f), p->set_beta(0.75f);
         return "n";
       }},
      {"depthwise convolution", 16, 9, 9, [](layer_net& n) { n.conv("c", "data", 16, 16, 3, 1, 1, 16); return "c"; }},
      {"dilated convolution", 3, 12, 12,
       [](layer_net& n) {
         // A 3 x 3 kernel with dilation 2 spans 5 cells, so a pad of 2 keeps the plane at 12 x 12.
         n.conv("c", "data", 3, 8, 3, 1, 2).mutable_convolution_param()->add_dilation(2);
         return "c";
       }},
      {"padded 1 x 1 convolution", 32, 6, 6, [](layer_net& n) { n.conv("c", "data", 32, 40, 1, 1, 1); return "c"; }},
      {"softmax over the channels inside the network (oneDNN's kernel, not the output's loop), then Power", 6, 3, 4,
       [](layer_net& n) {
         n.add("s", "Softmax", {"data"});
         n.add("p", "Power", {"s"}).mutable_power_param()->set_scale(3);
         return "p";
       }},
      {"inner product on a 4-axis input, ReLU, inner product, softmax", 3, 5, 5,
       [](layer_net& n) {
         // The 4-axis input is read as one row of 3 * 5 * 5 = 75 values, the width of the first
         // weight blob.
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
         // The unpadded 3 x 3 kernel leaves 24 channels of 6 x 6. Caffe's weights expect these
         // values in channel, row, column order, so a result held in channel blocks needs weights
         // or values rearranged to match.
         n.conv("c", "data", 3, 24, 3);
         auto& a = n.add("ip", "InnerProduct", {"c"});
         a.mutable_inner_product_param()->set_num_output(7);
         n.add_blob(a, {7, 24 * 6 * 6});
         n.add_blob(a, {7});
         return "ip";
       }},
      {"LRN within channels", 4, 7, 7,
       [](layer_net& n) {
         // In this mode the window is a 3 x 3 square inside one channel, where the default mode
         // runs over neighbouring channels.
         auto* p = n.add("n", "LRN", {"data"}).mutable_lrn_param();
         p->set_local_size(3), p->set_alpha(0.5f), p->set_beta(0.75f);
         p->set_norm_region(caffe_pb::LRNParameter::WITHIN_CHANNEL);
         return "n";
       }},
      {"fire module: concat of two convolutions written in place", 16, 9, 9,
       [](layer_net& n) {
         // Both branches read "s" after its ReLU. Their 32 and 16 channels start at 0 and 32 in
         // the concat, multiples of a channel block of 8 or 16, so each convolution can write
         // straight into its part.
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
      {"dense block: concatenations that begin the next, each normalised with its ReLU inside; parts twice", 16, 6, 6,
       [](layer_net& n) {
         // Pooling with kernel 3, stride 1 and pad 1 keeps the plane at 6 x 6, so "x0" can be
         // joined with the later parts. It also makes the first part a computed blob, not the
         // input itself.
         n.pool("x0", "data", false, 3, 1, 1);
         std::vector<std::string> parts{"x0"};
         int channels = 16;
         // Each round joins the parts so far, normalises them and adds 16 channels: cat1 has 16,
         // cat2 has 32 and "all" has 48. As a concat begins with the whole of the one before, they
         // can share memory, provided that normalising one leaves its parts unchanged for the
         // next.
         for (const std::string k : {"1", "2"}) {
           n.add("cat" + k, "Concat", parts);
           batch_norm(n, "bn" + k, "cat" + k, channels);
           n.relu("r" + k, "bn" + k);
           n.conv("x" + k, "bn" + k, channels, 16, 1);
           parts.push_back("x" + k);
           channels += 16;
         }
         n.add("all", "Concat", parts);
         n.add("twice", "Concat", {"x2", "x1", "x2"});  // x1 and x2 read elsewhere: copied
         scale(n, "s", "all", {channels}, true);
         n.relu("leaky", "s", 0.1f);  // not inside the Scale
         // Joins the two 48-channel results, so an error in either the shared or the copied concat
         // reaches the output.
         n.add("both", "Concat", {"s", "twice"});
         return "both";
       }},
      {"dense block with parts off the channel blocks", 3, 5, 5,
       [](layer_net& n) {
         // The parts have 3, 5 and 5 channels and start at 0, 3 and 8. A start at 3 falls inside a
         // channel block, so the part cannot simply be written there as whole blocks.
         std::vector<std::string> parts{"data"};
         int channels = 3;
         for (const std::string k : {"1", "2"}) {
           n.add("cat" + k, "Concat", parts);
           batch_norm(n, "bn" + k, "cat" + k, channels);
           n.relu("r" + k, "bn" + k);
           n.conv("x" + k, "bn" + k, channels, 5, 3, 1, 1);
           parts.push_back("x" + k);
           channels += 5;
         }
         n.add("all", "Concat", parts);
         return "all";
       }},
      {"concat of parts off the channel blocks, one read twice", 3, 6, 6,
       [](layer_net& n) {
         // The four parts have 5, 7, 3 and 5 channels and start at 0, 5, 12 and 15. "a" is needed
         // at two places of the result, so it cannot live in just one of them.
         n.conv("a", "data", 3, 5, 3, 1, 1);
         n.conv("b", "data", 3, 7, 1);
         n.pool("p", "data", false, 3, 1, 1);
         n.add("cat", "Concat", {"a", "b", "p", "a"});
         // Dropout passes its input through at inference, and here it writes to the blob it reads.
         // The Softmax must therefore see the concat's values unchanged.
         n.add("drop", "Dropout", {"cat"}, "cat");
         n.add("sm", "Softmax", {"cat"});
         return "sm";
       }},
      {"element-wise layers, one after another", 3, 6, 6,
       [](layer_net& n) {
         // Three chains start from "data" and meet in the concat, so the one output covers them
         // all. "data" is read by several layers, and none may overwrite it.
         n.add("sig", "Sigmoid", {"data"});
         n.add("tanh", "TanH", {"sig"});
         n.add("abs", "AbsVal", {"data"});
         n.add("elu", "ELU", {"data"}).mutable_elu_param()->set_alpha(0.7f);
         n.add("bnll", "BNLL", {"elu"});
         auto* pw = n.add("pow", "Power", {"bnll"}).mutable_power_param();
         // Power computes (shift + scale * x) ^ power, here (1 + 0.5x)^2.
         pw->set_power(2), pw->set_scale(0.5f), pw->set_shift(1);
         auto* ex = n.add("exp", "Exp", {"tanh"}).mutable_exp_param();
         // Exp computes base ^ (shift + scale * x), here 2 ^ (0.1 + 0.5x).
         ex->set_base(2), ex->set_scale(0.5f), ex->set_shift(0.1f);
         n.add("sum", "Concat", {"pow", "exp", "abs"});
         return "sum";
       }},
      {"residual block: convolution, BatchNorm, Scale, ReLU folded; Eltwise SUM with the shortcut", 16, 8, 8,
       [](layer_net& n) {
         // The convolution has no bias of its own, but the BatchNorm's mean and the Scale's bias
         // add a constant per channel. Folding must therefore give it one. The layers up to r1 all
         // write to blob "c1".
         n.conv("c1", "data", 16, 16, 3, 1, 1, 1, false);
         batch_norm(n, "bn1", "c1", 16, 2, "c1");
         scale(n, "s1", "c1", {16}, true, "c1");
         n.relu("r1", "c1");
         // The reverse of the first block: this convolution has a bias, which the folded BatchNorm
         // and Scale must multiply along with the weights, while the Scale brings none.
         n.conv("c2", "c1", 16, 16, 3, 1, 1);
         batch_norm(n, "bn2", "c2", 16, 1, "c2");
         scale(n, "s2", "c2", {16}, false, "c2");
         eltwise(n, "sum", {"data", "c2"}, caffe_pb::EltwiseParameter::SUM);
         n.relu("r2", "sum");
         n.pool("p", "sum", true, 2, 2);
         return "p";
       }},
      {"BatchNorm and Scale on their own: a convolution read twice, the input, a stored factor of 0", 5, 6, 6,
       [](layer_net& n) {
         // "c" is read by both the BatchNorm and the pooling. Normalising inside the convolution
         // would hand the pooling the wrong values, so "bn" has to run separately.
         n.conv("c", "data", 5, 6, 3, 1, 1);
         batch_norm(n, "bn", "c", 6, 0.5f);
         n.relu("r", "bn");
         n.pool("p", "c", false, 3, 1, 1);
         // With a stored factor of 0 the mean and variance count as 0 and only eps is left: the
         // output is x / sqrt(0.01), ten times the input.
         batch_norm(n, "bn0", "data", 5, 0).mutable_batch_norm_param()->set_eps(0.01f);
         scale(n, "s0", "bn0", {5}, true);
         n.conv("c0", "s0", 5, 6, 3, 1, 1);
         n.add("cat", "Concat", {"bn", "p", "c0"});
         return "cat";
       }},
      {"Scale over other axes: H x W, then H", 4, 5, 6,
       [](layer_net& n) {
         // The first Scale has a factor for each of the 5 x 6 cells, the same in all channels. The
         // second has one for each of the 5 rows. Neither is a factor per channel.
         auto& a = scale(n, "a", "data", {5, 6}, true);
         a.mutable_scale_param()->set_axis(2), a.mutable_scale_param()->set_num_axes(2);
         scale(n, "b", "a", {5}, false).mutable_scale_param()->set_axis(2);
         return "b";
       }},
      {"inner product, BatchNorm and Scale folded, ReLU; a Scale of a result read twice", 3, 4, 4,
       [](layer_net& n) {
         // 48 is 3 * 4 * 4. BatchNorm, Scale and ReLU all write to "ip", so they can become part
         // of the inner product.
         inner_product(n, "ip", "data", 48, 20);
         batch_norm(n, "bn", "ip", 20, 3, "ip");
         scale(n, "s", "ip", {20}, true, "ip");
         n.relu("r", "ip");
         // "ipt" is read by two Scales with different factors, so neither can be folded into the
         // layer that makes it.
         inner_product(n, "ipt", "ip", 20, 12);
         scale(n, "s1", "ipt", {12}, true);
         scale(n, "s2", "ipt", {12}, false);
         eltwise(n, "sum", {"s1", "s2"}, caffe_pb::EltwiseParameter::SUM);
         n.add("prob", "Softmax", {"sum"});
         return "prob";
       }},
      {"Eltwise SUM with coeff over three, PROD, MAX, a leaky ReLU after it", 8, 5, 5,
       [](layer_net& n) {
         using E = caffe_pb::EltwiseParameter;
         n.conv("a", "data", 8, 8, 3, 1, 1);
         n.conv("b", "data", 8, 8, 1);
         // The result is 0.5a - 2b + 1.5data. The unequal coefficients, one of them negative, show
         // up a coefficient given to the wrong bottom.
         eltwise(n, "sum", {"a", "b", "data"}, E::SUM, {0.5f, -2, 1.5f});
         // "a", "b" and "data" are read again here and below, so the sum above must not be
         // computed over the memory of one of them.
         eltwise(n, "prod", {"a", "sum"}, E::PROD);
         eltwise(n, "max", {"prod", "b", "data"}, E::MAX);
         n.relu("r", "max", 0.2f);
         n.pool("p", "max", false, 2, 1);
         return "p";
       }},
      {"PReLU per channel after a convolution, then shared", 5, 6, 6,
       [](layer_net& n) {
         n.conv("c", "data", 5, 20, 3);
         // One slope for each of the 20 channels, applied in place on the convolution's result.
         n.add_blob(n.add("pr", "PReLU", {"c"}, "c"), {20});
         auto& s = n.add("ps", "PReLU", {"c"});
         // A shared PReLU has a single slope, so its blob holds one value whatever the number of
         // channels.
         s.mutable_prelu_param()->set_channel_shared(true);
         n.add_blob(s, {1});
         return "ps";
       }},
      {"Split into branches read twice, Flatten, inner product", 4, 6, 6,
       [](layer_net& n) {
         // Split gives one blob two names. The pooling and the strided convolution both turn 6 x 6
         // into 3 x 3 with 16 channels, so the sum gets equal shapes and the inner product 16 * 9
         // = 144 values.
         n.conv("c", "data", 4, 16, 3, 1, 1);
         n.add("split", "Split", {"c"}, "c1").add_top("c2");
         n.pool("p", "c1", false, 2, 2);
         n.conv("d", "c2", 16, 16, 2, 2);
         eltwise(n, "sum", {"p", "d"}, caffe_pb::EltwiseParameter::SUM);
         n.add("flat", "Flatten", {"sum"});
         inner_product(n, "ip", "flat", 16 * 9, 10);
         return "ip";
       }},
      {"Flatten of axes 2 to 3, Reshape with 0 and -1, Reshape of axes 1 to 2", 6, 4, 5,
       [](layer_net& n) {
         // An end axis of -1 is the last axis, so 1 x 6 x 4 x 5 becomes 1 x 6 x 20.
         auto* f = n.add("f", "Flatten", {"data"}).mutable_flatten_param();
         f->set_axis(2), f->set_end_axis(-1);
         auto* r = n.add("r", "Reshape", {"f"}).mutable_reshape_param();
         // A 0 copies the bottom's dimension at that place and -1 takes what is left: 120 / (1 * 3
         // * 2) = 20, giving 1 x 3 x 20 x 2.
         for (int d : {0, 3, -1, 2}) r->mutable_shape()->add_dim(d);
         auto* q = n.add("q", "Reshape", {"r"}).mutable_reshape_param();
         // Only axes 1 and 2 are replaced: 3 x 20 becomes 60 and the shape 1 x 60 x 2. The Softmax
         // then runs over the 60.
         q->set_axis(1), q->set_num_axes(2);
         for (int d : {-1}) q->mutable_shape()->add_dim(d);
         n.add("sm", "Softmax", {"q"});
         return "sm";
       }},
      {"Slice at points along the channels and into equal parts along the height", 32, 6, 4,
       [](layer_net& n) {
         n.conv("c", "data", 32, 32, 1);
         auto& s = n.add("s", "Slice", {"c"}, "s1");
         s.add_top("s2"), s.add_top("s3");
         // Points 16 and 19 cut the 32 channels into 16, 3 and 13. The last piece starts at 19,
         // inside a channel block, and is the one sliced again.
         s.mutable_slice_param()->add_slice_point(16), s.mutable_slice_param()->add_slice_point(19);
         auto& h = n.add("h", "Slice", {"s3"}, "h1");
         h.add_top("h2");
         // Without slice points the axis is divided equally among the tops: 6 rows become 3 and 3.
         h.mutable_slice_param()->set_axis(2);
         n.conv("d", "s1", 16, 8, 1);
         n.add("cat", "Concat", {"d", "s2"});
         for (const char* v : {"cat", "h1", "h2"}) n.add(std::string("f") + v, "Flatten", {v});
         // The pieces are joined out of order, so a slice that starts at the wrong place cannot
         // cancel out. The sizes are 13 * 3 * 4 = 156, 11 * 6 * 4 = 264 and 156 again.
         n.add("all", "Concat", {"fh2", "fcat", "fh1"});
         return "all";
       }},
      {"deconvolution: stride, pad, bias, fused ReLU; grouped without bias", 4, 5, 5,
       [](layer_net& n) {
         auto& d = n.add("d", "Deconvolution", {"data"});
         auto* p = d.mutable_convolution_param();
         // The plane grows from 5 to 2 * (5 - 1) + 4 - 2 * 1 = 10.
         p->set_num_output(6), p->add_kernel_size(4), p->add_stride(2), p->add_pad(1);
         // A deconvolution's weight blob has the input channels first, 4 here, then the output
         // channels per group: the reverse of a convolution's order.
         n.add_blob(d, {4, 6, 4, 4});
         n.add_blob(d, {6});
         n.relu("r", "d");
         auto& e = n.add("e", "Deconvolution", {"d"});
         auto* q = e.mutable_convolution_param();
         q->set_num_output(4), q->add_kernel_size(3), q->set_group(2), q->set_bias_term(false);
         // With two groups the 6 input channels each feed 4 / 2 = 2 outputs, hence 6 x 2 x 3 x 3.
         n.add_blob(e, {6, 2, 3, 3});
         return "e";
       }},
      {"inner product over the axes from 2; concat along the height and the width", 3, 4, 5,
       [](layer_net& n) {
         // With axis 2 only the 4 * 5 = 20 values of a plane are multiplied, and the same weights
         // serve the 3 channels: the result is 1 x 3 x 7.
         inner_product(n, "ip", "data", 20, 7, 2);
         auto* a = n.add("a", "Concat", {"data", "data"}).mutable_concat_param();
         a->set_axis(2);
         // Axis -1 is the width. The first concat gives 3 x 8 x 5 and this one 3 x 8 x 10.
         n.add("b", "Concat", {"a", "a"}).mutable_concat_param()->set_axis(-1);
         n.add("f", "Flatten", {"b"});
         n.add("g", "Flatten", {"ip"});
         n.add("cat", "Concat", {"f", "g"});
         return "cat";
       }},
      {"the result read at a layer before the end", 3, 8, 8,
       [](layer_net& n) {
         n.conv("c1", "data", 3, 16, 3);
         n.relu("r1", "c1");
         n.conv("c2", "c1", 16, 8, 3);
         n.add("prob", "Softmax", {"c2"});
         // "r1" is the name of a layer, not of a new blob: the result is "c1" after its ReLU. The
         // layers that follow must neither change it nor reuse its memory before it is read.
         return "r1";
       }},
  };
  return all;
}

// The trace puts the case's name on failures raised inside the helper, so one test can run the
// whole table.
TEST(native_engine, equals_opencvs_caffe_importer_on_each_operator) {
  for (const auto& c : cases()) {
    SCOPED_TRACE(c.name);
    expect_same_as_opencv(c);
  }
}

// OpenCV's importer leaves out LRN's k (it reads a "bias" that Caffe does not have); Caffe's
// across-channel form is x / (k + alpha / n * sum of squares)^beta.
TEST(native_engine, lrn_across_channels_adds_k_as_caffe_does) {
  layer_net n(3, 1, 2);
  auto* p = n.add("n", "LRN", {"data"}).mutable_lrn_param();
  p->set_local_size(3), p->set_alpha(0.6f), p->set_beta(0.75f), p->set_k(2);
  // The result is compared with the formula worked out below, in double precision.
  const std::vector<float> got = native_forward(n, "n");
  const std::vector<float>& x = n.input();  // 3 channels of 2 cells
  ASSERT_EQ(got.size(), 6u);
  for (int c = 0; c < 3; ++c)
    for (int i = 0; i < 2; ++i) {
      double sum = 0;
      // A window of 3 covers channels c - 1 to c + 1, cut off at the first and last channel.
      // Channel 0 sums two squares, yet alpha is still divided by the full size 3. Value d * 2 + i
      // is cell i of channel d.
      for (int d = std::max(0, c - 1); d <= std::min(2, c + 1); ++d) sum += x[d * 2 + i] * x[d * 2 + i];
      EXPECT_NEAR(got[c * 2 + i], x[c * 2 + i] / std::pow(2 + 0.6 / 3 * sum, 0.75), 1e-6) << c << " " << i;
    }
}

// Caffe's Log, log_base(shift + scale x), against its formula.
TEST(native_engine, log_takes_its_base_scale_and_shift) {
  layer_net n(2, 2, 3);
  auto* p = n.add("log", "Log", {"data"}).mutable_log_param();
  // The logarithm needs a positive argument, here 3 + 2x, so inputs must lie above -1.5.
  p->set_base(10), p->set_scale(2), p->set_shift(3);
  const std::vector<float> got = native_forward(n, "log");
  ASSERT_EQ(got.size(), n.input().size());
  for (std::size_t i = 0; i < got.size(); ++i) EXPECT_NEAR(got[i], std::log10(3 + 2 * n.input()[i]), 1e-5) << i;
}

// Where OpenCV's importer is not Caffe: it has no Bias layer, takes no scalar Scale, reads a
// Scale's second bottom on its own terms and InnerProduct's transposed weights as untransposed,
// and normalises by the stored statistics whatever use_global_stats says. These run against
// Caffe's formulas on an input of 1 x 3 x 2 x 4, x(c, h, w).
struct formula_case {
  // One layer type checked against a formula. `expected` recomputes a single output value from the
  // raw input and the weights in the built network, without the engine.
  const char* name;
  std::function<std::string(layer_net&)> build;
  // The expected output at index i, given the input and the built network.
  std::function<double(const std::vector<float>& x, const caffe_pb::NetParameter& net, int i)> expected;
  // The number of output values: 3 * 2 * 4 = 24 for a layer that keeps the input's shape. The
  // cases that change it give their own.
  std::size_t size = 24;
};

TEST(native_engine, follows_caffes_formula_where_opencv_differs) {
  // Reads value i of a layer's blob b. Layer 0 is the Input, so the first layer a case adds is
  // layer 1.
  auto blob = [](const caffe_pb::NetParameter& net, int layer, int b, int i) {
    return static_cast<double>(net.layer(layer).blobs(b).data(i));
  };
  const std::vector<formula_case> cases = {
      {"Bias along the last axis", [](layer_net& n) {
         auto& l = n.add("b", "Bias", {"data"});
         // The 4 values run along the width, so position i takes value i % 4.
         l.mutable_bias_param()->set_axis(-1);
         n.add_blob(l, {4});
         return "b";
       },
       [&](const auto& x, const auto& net, int i) { return x[i] + blob(net, 1, 0, i % 4); }},
      {"Bias by a second bottom over C x H", [](layer_net& n) {
         // The pooling type is left at Caffe's default, the maximum. A 1 x 4 window yields one
         // value per row, and the Reshape drops the other axes so that the 3 x 2 result lines up
         // with the axes C and H of the data.
         auto* p = n.add("p", "Pooling", {"data"}).mutable_pooling_param();
         p->set_kernel_h(1), p->set_kernel_w(4);
         auto* q = n.add("q", "Reshape", {"p"}).mutable_reshape_param();
         for (int d : {3, 2}) q->mutable_shape()->add_dim(d);
         n.add("b", "Bias", {"data", "q"});
         return "b";
       },
       [](const auto& x, const auto&, int i) {
         // Position 13 gives 13 / 4 = 3, the second row of the second channel, whose maximum is
         // taken over x[12] to x[15].
         const int ch = i / 4;  // (c, h) of position i
         return x[i] + *std::max_element(x.begin() + ch * 4, x.begin() + ch * 4 + 4);
       }},
      {"Scale by a scalar", [](layer_net& n) {
         // An empty shape and num_axes 0 make the factor and the bias one value each, applied to
         // the whole input.
         scale(n, "s", "data", {}, true).mutable_scale_param()->set_num_axes(0);
         return "s";
       },
       [&](const auto& x, const auto& net, int i) { return x[i] * blob(net, 1, 0, 0) + blob(net, 1, 1, 0); }},
      {"Scale by a second bottom of the channels, with a bias term", [](layer_net& n) {
         auto* g = n.add("g", "Pooling", {"data"}).mutable_pooling_param();
         g->set_global_pooling(true), g->set_pool(caffe_pb::PoolingParameter::AVE);
         n.add("f", "Flatten", {"g"});
         auto& l = n.add("s", "Scale", {"data", "f"});
         // The second bottom has shape 1 x 3, so it is lined up from axis 0, batch and channels.
         l.mutable_scale_param()->set_bias_term(true), l.mutable_scale_param()->set_axis(0);
         // The factors come from the second bottom, which leaves the bias as the layer's only
         // blob. The formula therefore reads it as blob 0 of layer 3, after the Input, the pooling
         // and the Flatten.
         n.add_blob(l, {1, 3});
         return "s";
       },
       [&](const auto& x, const auto& net, int i) {
         const int c = i / 8;
         double mean = 0;
         for (int j = 0; j < 8; ++j) mean += x[c * 8 + j] / 8;
         return x[i] * mean + blob(net, 3, 0, c);
       }},
      {"BatchNorm on its input's own statistics", [](layer_net& n) {
         // The stored blobs are still present and must have no effect: the mean and variance come
         // from the 8 cells of each channel.
         batch_norm(n, "bn", "data", 3).mutable_batch_norm_param()->set_use_global_stats(false);
         return "bn";
       },
       [](const auto& x, const auto&, int i) {
         const int c = i / 8;
         double mean = 0, sq = 0;
         for (int j = 0; j < 8; ++j) mean += x[c * 8 + j] / 8.0;
         // The squares are divided by the 8 cells, not by 7, and Caffe's default eps of 1e-5 is
         // added before the root.
         for (int j = 0; j < 8; ++j) sq += (x[c * 8 + j] - mean) * (x[c * 8 + j] - mean) / 8.0;
         return (x[i] - mean) / std::sqrt(sq + 1e-5);
       }},
      {"InnerProduct with transposed weights, then a Scale folded into it", [](layer_net& n) {
         auto& t = inner_product(n, "ip", "data", 24, 5);
         t.mutable_inner_product_param()->set_transpose(true);
         // The 120 values stay as they are; only their shape turns from 5 x 24 into 24 x 5. The
         // weight of input k for output o thus lies at k * 5 + o, for example 13 for k = 2 and o =
         // 3.
         t.mutable_blobs(0)->mutable_shape()->set_dim(0, 24), t.mutable_blobs(0)->mutable_shape()->set_dim(1, 5);
         scale(n, "s", "ip", {5}, true);
         return "s";
       },
       [&](const auto& x, const auto& net, int o) {
         double y = blob(net, 1, 1, o);
         for (int k = 0; k < 24; ++k) y += x[k] * blob(net, 1, 0, k * 5 + o);
         // The Scale multiplies the whole output, bias included, so folding it has to scale the
         // inner product's bias too.
         return y * blob(net, 2, 0, o) + blob(net, 2, 1, o);
       },
       5},
      // OpenCV's importer has no ArgMax.
      {"ArgMax of each sample, top 2 with their values", [](layer_net& n) {
         // Without an axis the 24 values of the sample are ranked together. The output lists the
         // two indices first and then the two values.
         auto* p = n.add("a", "ArgMax", {"data"}).mutable_argmax_param();
         p->set_top_k(2), p->set_out_max_val(true);
         return "a";
       },
       [](const auto& x, const auto&, int i) {
         const auto first = std::max_element(x.begin(), x.end());
         // The search for the runner-up must not start on the maximum itself, or no other value
         // could replace it.
         auto second = x.begin() == first ? x.begin() + 1 : x.begin();
         for (auto it = x.begin(); it != x.end(); ++it)
           if (it != first && *it >= *second) second = it;
         const double out[] = {static_cast<double>(first - x.begin()), static_cast<double>(second - x.begin()), *first,
                               *second};
         return out[i];
       },
       4},
      {"ArgMax along the channels of a convolution's result", [](layer_net& n) {
         n.conv("c", "data", 3, 3, 1);
         // Along axis 1 the three channels compete at each of the 2 * 4 = 8 positions, and the
         // result is the index of the winning channel.
         n.add("a", "ArgMax", {"c"}).mutable_argmax_param()->set_axis(1);
         return "a";
       },
       [&](const auto& x, const auto& net, int i) {
         int best = 0;
         double top = -1e30;
         for (int o = 0; o < 3; ++o) {
           double y = blob(net, 1, 1, o);
           // The 1 x 1 convolution worked by hand: x[k * 8 + i] is input channel k at position i,
           // and row o of the weights holds 3 values.
           for (int k = 0; k < 3; ++k) y += blob(net, 1, 0, o * 3 + k) * x[k * 8 + i];
           if (y >= top) top = y, best = o;
         }
         return best;
       },
       8},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    layer_net n(3, 2, 4);
    const std::string output = c.build(n);
    const std::vector<float> got = native_forward(n, output);
    // Checked before the loop because `expected` indexes its data on the strength of this size.
    ASSERT_EQ(got.size(), c.size);
    for (std::size_t i = 0; i < got.size(); ++i)
      EXPECT_NEAR(got[i], c.expected(n.input(), n.net(), static_cast<int>(i)), 1e-4) << i;
  }
}

// BatchNorm, Scale and ReLU run inside the convolution when nobody else reads what they change.
TEST(native_engine, batch_norm_scale_and_relu_fold_into_the_convolution_only_where_exact) {
  layer_net n(4, 6, 6);
  n.conv("c1", "data", 4, 8, 3, 1, 1);
  batch_norm(n, "bn1", "c1", 8, 2, "c1");
  scale(n, "s1", "c1", {8}, true, "c1");
  n.relu("r1", "c1");
  n.conv("c2", "c1", 8, 8, 3, 1, 1);
  batch_norm(n, "bn2", "c2", 8);  // c2 is read by the pooling too: no fold
  n.pool("p", "c2", false, 3, 1, 1);
  eltwise(n, "sum", {"bn2", "p"}, caffe_pb::EltwiseParameter::SUM);
  n.relu("r3", "sum");  // inside the Eltwise
  scale(n, "s3", "sum", {8}, true);  // after an Eltwise: on its own
  const native::graph g = native::make_graph(n.net(), {1, 4, 6, 6}, "s3", "net");
  // The pointers lead into g.nodes, so g has to stay alive and unchanged while they are used.
  std::map<std::string, const native::node*> by;
  for (const auto& node : g.nodes) by[node.layer->name()] = &node;
  for (const char* folded : {"bn1", "s1", "r1"}) {
    EXPECT_TRUE(by[folded]->folded) << folded;
    // A folded node stays in the graph and `into` is the index of the node that does its work. The
    // three chained layers must all point to the convolution, not to one another.
    EXPECT_EQ(g.nodes[by[folded]->into].layer->name(), "c1") << folded;
  }
  // One factor per output channel, the BatchNorm's and the Scale's combined.
  EXPECT_EQ(by["c1"]->post_scale.size(), 8u);
  EXPECT_TRUE(by["c1"]->relu_slope.has_value());
  EXPECT_TRUE(by["r3"]->folded);
  EXPECT_TRUE(by["sum"]->relu_slope.has_value());
  for (const char* own : {"bn2", "s3"}) EXPECT_FALSE(by[own]->folded) << own;
  // Nothing was folded into c2, so it must carry no factors; the pooling reads its plain result.
  EXPECT_TRUE(by["c2"]->post_scale.empty());
}

TEST(native_engine, a_relu_runs_inside_a_normalisation_of_its_own_unless_leaky) {
  // The BatchNorm here follows a Concat, so there is no convolution to fold it into. It runs by
  // itself and may still take the ReLU after it.
  layer_net n(4, 6, 6);
  n.pool("p", "data", false, 3, 1, 1);
  n.add("cat", "Concat", {"data", "p"});
  batch_norm(n, "bn", "cat", 8);
  n.relu("r", "bn");
  scale(n, "s", "bn", {8}, true);
  n.relu("leaky", "s", 0.1f);
  auto& hw = scale(n, "hw", "s", {6, 6}, false);  // factors over H x W: not per channel
  hw.mutable_scale_param()->set_axis(2), hw.mutable_scale_param()->set_num_axes(2);
  n.relu("r2", "hw");
  const native::graph g = native::make_graph(n.net(), {1, 4, 6, 6}, "r2", "net");
  std::map<std::string, const native::node*> by;
  for (const auto& node : g.nodes) by[node.layer->name()] = &node;
  EXPECT_TRUE(by["r"]->folded);
  EXPECT_EQ(g.nodes[by["r"]->into].layer->name(), "bn");
  EXPECT_TRUE(by["bn"]->relu_slope.has_value());
  EXPECT_FALSE(by["leaky"]->folded);
  // The layer that was refused must leave no trace in the one before it; a slope recorded there
  // would apply the ReLU twice.
  EXPECT_FALSE(by["s"]->relu_slope.has_value());
  EXPECT_FALSE(by["r2"]->folded);
}

TEST(native_engine, errors_name_the_layer_its_type_and_the_fault) {
  // Building the network and planning it both happen inside the lambda, so a fault found at either
  // stage yields its message. The result is read from "x", the name most cases give the layer at
  // fault.
  const auto plan_of = [](const layer_net& n, const std::string& output = "x") {
    return fixtures::error_of([&] { native::network(n.net(), {1, 3, 8, 8}, output, "net.prototxt").plan(1); });
  };
  {
    layer_net n(3, 8, 8);
    n.add("x", "Swish", {"data"});
    // Only the beginning of the list of supported types is matched, so the rest of the list can
    // change without touching this test.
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
    // The shape holds 4 * 3 * 3 * 2 = 72 values, where 4 outputs, 3 inputs and a 3 x 3 kernel need
    // 108.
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
  {
    layer_net n(3, 8, 8);
    // The unpadded kernel shrinks the plane to 6 x 6 and the 4 outputs differ from the 3 input
    // channels, so the second bottom matches the first in neither.
    n.conv("c", "data", 3, 4, 3);
    n.add("x", "Eltwise", {"data", "c"});
    EXPECT_EQ(plan_of(n), "net.prototxt: layer 'x' (Eltwise): bottom 1 has shape 1 x 4 x 6 x 6 where 1 x 3 x 8 x 8 is expected");
  }
  {
    layer_net n(3, 8, 8);
    auto& l = n.add("x", "Slice", {"data"});
    l.add_top("y");
    // Axis 1 has 3 values, so a cut at 4 lies outside it.
    l.mutable_slice_param()->add_slice_point(4);
    EXPECT_EQ(plan_of(n), "net.prototxt: layer 'x' (Slice): slice points must rise inside the 3 values of axis 1");
  }
  {
    layer_net n(3, 8, 8);
    n.add("x", "Reshape", {"data"}).mutable_reshape_param()->mutable_shape()->add_dim(5);
    EXPECT_EQ(plan_of(n), "net.prototxt: layer 'x' (Reshape): the bottom of shape '1 x 3 x 8 x 8' has 192 values, the "
                          "new shape '5' 5");
  }
  {
    layer_net n(3, 8, 8);
    auto& l = n.add("x", "BatchNorm", {"data"});
    n.add_blob(l, {3});
    // Two variances for 3 channels. The mean before it is right, which shows that the message
    // counts blobs from 0.
    n.add_blob(l, {2});
    EXPECT_EQ(plan_of(n), "net.prototxt: layer 'x' (BatchNorm): weight blob 1 holds 2 values where its shape needs 3");
  }
  {
    layer_net n(3, 8, 8);
    n.add("x", "Split", {"data"}).add_top("y");
    // Two tops are accepted for the Split but not for the ReLU. The fault is reported although the
    // result is read at "x", before "z".
    n.add("z", "ReLU", {"y"}).add_top("w");
    EXPECT_EQ(plan_of(n), "net.prototxt: layer 'z' (ReLU): has 2 tops, where this type has one");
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
  // A lower bound from the weights alone: 864 + 18432 + 40960 = 60256 floats, where 4096 is 64
  // channels of 8 x 8 after two poolings. Biases are left out, hence "at least".
  EXPECT_GE(weights, (32 * 27 + 64 * 32 * 9 + 10 * 4096) * sizeof(float));
  const std::vector<float> one = native_forward(n, "prob");
  // Sized before the threads start and not resized after: each thread writes to its own element
  // through a reference, so no lock is needed.
  std::vector<std::vector<float>> got(6);
  std::vector<std::thread> threads;
  for (auto& g : got)
    threads.emplace_back([&] {
      // The plan is shared by the threads, while the runner with its activations belongs to one
      // thread.
      native::runner r(plan);
      EXPECT_LT(r.activation_bytes(), weights);
      // Repeated passes overlap with those of the other threads, so activations shared by mistake
      // would have a chance to spoil a result.
      for (int i = 0; i < 20; ++i) {
        const float* o = r.forward(n.input().data());
        g.assign(o, o + r.output_size());
      }
    });
  // The results may be read only after the join, which also keeps the references captured by the
  // threads valid.
  for (auto& t : threads) t.join();
  // Exact equality holds because these runs use plans for the same thread count, and so the same
  // order of operations.
  for (const auto& g : got) EXPECT_EQ(g, one);
  // A plan for four threads computes the same within rounding and shares the weights whose
  // layout it keeps; asked again, the same plan.
  const auto four = net.plan(4);
  EXPECT_EQ(net.plan(4), four);
  native::runner r4(four);
  const float* o = r4.forward(n.input().data());
  for (std::size_t i = 0; i < one.size(); ++i) EXPECT_NEAR(o[i], one[i], 1e-6);
  // Fewer bytes than two full copies: the second plan must have reused at least part of the
  // weights.
  EXPECT_LT(net.weight_bytes(), 2 * weights);
}

TEST(native_engine, a_zero_framed_buffer_shares_the_arena_and_stays_right_pass_after_pass) {
  // conv2 is a padded 1 x 1 (run on a zero-framed copy); the big buffers before it take the
  // same bytes of the arena, so a frame not zeroed again would carry their values.
  layer_net n(16, 24, 24);
  // c1 fills 64 channels of 24 x 24 and the pooling halves the plane to 12 x 12. The padded 1 x 1
  // convolution then makes it 14 x 14, with a border that no input cell reaches.
  n.conv("c1", "data", 16, 64, 3, 1, 1);
  n.pool("p1", "c1", false, 2, 2);
  n.conv("c2", "p1", 64, 32, 1, 1, 1);
  n.relu("r2", "c2");
  n.pool("g", "c2", true, 2, 2);
  native::network net(n.net(), {1, 16, 24, 24}, "g", "net");
  native::runner r(net.plan(1));
  std::vector<float> other(n.input().size());
  // A different input for the pass in between, so values left over from it would not match those
  // of the first pass by chance.
  for (std::size_t i = 0; i < other.size(); ++i) other[i] = n.input()[i] * -3.0f + 0.5f;
  const float* o = r.forward(n.input().data());
  // Copied at once, because the runner is used again below and its next pass may overwrite the
  // memory behind the pointer.
  const std::vector<float> first(o, o + r.output_size());
  r.forward(other.data());
  o = r.forward(n.input().data());
  // The same input must give the same bits after another input has gone through the same buffers.
  EXPECT_EQ(std::vector<float>(o, o + r.output_size()), first);
  // The frame's rows and columns are the ReLU of the bias alone, as OpenCV computes them.
  const fixtures::temp_dir dir("native");
  const auto [prototxt, caffemodel] = n.write(dir.path, "net");
  const std::vector<float> want = fixtures::opencv_caffe_forward(prototxt, caffemodel, {1, 16, 24, 24}, n.input(), "g");
  ASSERT_EQ(want.size(), first.size());
  for (std::size_t i = 0; i < want.size(); ++i) EXPECT_NEAR(first[i], want[i], 1e-4f * std::max(1.f, std::abs(want[i])));

  // Once the file's weights are dropped the plans made run on; another thread count is refused.
  net.release_source_weights();
  // Asks for the thread count already planned, which needs no source weights.
  native::runner again(net.plan(1));
  o = again.forward(n.input().data());
  EXPECT_EQ(std::vector<float>(o, o + again.output_size()), first);
  // A plan for another count would have to be made from the weights just dropped, so it must end
  // in an error and not in a wrong result.
  EXPECT_NE(fixtures::error_of([&] { net.plan(2); }).find("planned for 1 thread(s) only"), std::string::npos);
}

}  // namespace

// MobileNet's shape: a 1 x 1 convolution, then a depthwise 3 x 3 one. oneDNN 2.6 answers the
// depthwise one with its reference kernel unless its input comes in the output's blocked layout.
TEST(native_engine, a_depthwise_convolution_runs_on_a_fast_kernel_and_equals_opencv) {
  const net_case c{"depthwise", 8, 20, 20, [](layer_net& n) {
                     n.conv("expand", "data", 8, 72, 1);
                     n.relu("r1", "expand");
                     // The group count equals the 72 channels, so each channel is filtered by a
                     // kernel of its own.
                     n.conv("dw", "expand", 72, 72, 3, 1, 1, 72);
                     n.relu("r2", "dw");
                     return std::string("dw");
                   }};
  // The values are checked first. The slow kernel would give correct ones too, so the choice of
  // kernel needs the separate check below.
  expect_same_as_opencv(c);
  layer_net n(c.c, c.h, c.w);
  c.build(n);
  const native::network net(n.net(), {1, c.c, c.h, c.w}, "dw", "test net");
  int seen = 0;
  for (const std::string& line : net.steps(1)) {
    // Keeps only the steps whose text begins with "dw:", the layer in question.
    if (line.rfind("dw:", 0) != 0) continue;
    // oneDNN names its reference implementations with "ref", so this text must not appear in the
    // step.
    EXPECT_EQ(line.find("ref"), std::string::npos) << line;
    ++seen;
  }
  // Without this count the loop would pass even if no step carried the layer's name.
  EXPECT_EQ(seen, 1);
}
