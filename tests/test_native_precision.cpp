// The native engine in bfloat16 and in calibrated int8 against its own float32 plan on networks
// built here (a fire module of SqueezeNet's kind, an MLP), the layers each type runs, and the
// calibration's file form and its refusal of another network.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <functional>

#include "cls_pred/errors.h"
#include "cls_pred/native/calibration.h"
#include "cls_pred/native/model.h"
#include "fixtures/error_of.h"
#include "fixtures/layer_net.h"

using namespace cls_pred;
using fixtures::layer_net;

namespace {

// One network under test. The test makes a layer_net of c x h x w and lets build add the layers.
// The name build returns is the output every plan is read at, and it also decides which layer is
// expected to end in float32.
struct precision_case {
  const char* name;
  int c, h, w;
  std::function<std::string(layer_net&)> build;  // returns the output to read
};

// Both branches read "squeeze", and e3's padding keeps its height and width equal to e1's, which
// the concatenation needs. The join gives 32 + 32 = 64 channels, the input count "out" is declared
// with. A change to either branch has to be carried into that 64. The global average then leaves
// ten values whatever the image size.
std::string fire_module(layer_net& n) {
  n.conv("conv1", "data", 3, 32, 3, 1, 1);
  n.relu("relu1", "conv1");
  n.pool("pool1", "conv1", false, 2, 2);
  n.conv("squeeze", "pool1", 32, 16, 1);
  n.relu("relu_s", "squeeze");
  n.conv("e1", "squeeze", 16, 32, 1);
  n.relu("relu_e1", "e1");
  n.conv("e3", "squeeze", 16, 32, 3, 1, 1);
  n.relu("relu_e3", "e3");
  n.add("concat", "Concat", {"e1", "e3"});
  n.conv("out", "concat", 64, 10, 1);
  auto* g = n.add("g", "Pooling", {"out"}).mutable_pooling_param();
  g->set_global_pooling(true);
  g->set_pool(caffe_pb::PoolingParameter::AVE);
  return "g";
}

// Weight blobs are outputs x inputs. The first takes 3 * 8 * 8 = 192 inputs, so this network fits
// only a 3 x 8 x 8 input and its entry in cases() must keep that size. The second blob of each
// layer is its bias, one value per output.
std::string mlp(layer_net& n) {
  auto& a = n.add("ip1", "InnerProduct", {"data"});
  a.mutable_inner_product_param()->set_num_output(64);
  n.add_blob(a, {64, 3 * 8 * 8});
  n.add_blob(a, {64});
  n.relu("relu1", "ip1");
  auto& b = n.add("ip2", "InnerProduct", {"ip1"});
  b.mutable_inner_product_param()->set_num_output(10);
  n.add_blob(b, {10, 64});
  n.add_blob(b, {10});
  return "ip2";
}

// The list is a function-local static, so it is built on the first call however early that comes,
// and the returned reference stays valid.
const std::vector<precision_case>& cases() {
  static const std::vector<precision_case> all = {
      {"fire module", 3, 16, 16, fire_module},
      {"inner products", 3, 8, 8, mlp},
  };
  return all;
}

// Layer 0 must be the input layer with a four-dimensional shape. Its first dimension is ignored
// and the batch is fixed at 1.
std::array<int, 4> shape_of(const layer_net& n) {
  const auto& in = n.net().layer(0).input_param().shape(0);
  return {1, static_cast<int>(in.dim(1)), static_cast<int>(in.dim(2)), static_cast<int>(in.dim(3))};
}

// Inputs like the fixture's own: values in [-1, 1] from a fixed seed.
std::vector<float> random_input(std::size_t count, unsigned seed) {
  // Unsigned arithmetic wraps modulo 2^64 here and in the loop, so a seed gives the same sequence
  // on every platform.
  std::uint64_t s = seed * 0x9e3779b97f4a7c15ULL + 1;
  std::vector<float> v(count);
  for (float& x : v) {
    s = s * 6364136223846793005ULL + 1442695040888963407ULL;
    // The top 53 bits over 2^53 give a value in [0, 1), which is stretched to [-1, 1]. A state
    // whose top bits are 2^52 gives 0.5 and so 0. The rounding to float can reach the upper end
    // itself.
    x = static_cast<float>(static_cast<double>(s >> 11) / 9007199254740992.0) * 2 - 1;
  }
  return v;
}

// The result is copied into a vector while the runner still exists, so callers hold no pointer
// into it.
std::vector<float> forward(const native::network& net, const std::vector<float>& input) {
  native::runner r(net.plan(1));
  const float* o = r.forward(input.data());
  return {o, o + r.output_size()};
}

// A calibration of `net` over `images` random inputs.
std::shared_ptr<native::calibration> calibrate(const native::network& net, std::size_t count, int images) {
  native::runner r(net.plan(1));
  native::range_recorder recorder;
  // The recorder is attached before the first pass, so every image counts towards the ranges.
  r.record_ranges(&recorder);
  // The seeds start at 100, so the 16 images of the precision test use 100 to 115 and never the
  // seed 1 of the input it compares on. The temporary vector lives until the end of the statement,
  // long enough for the pass.
  for (int i = 0; i < images; ++i) r.forward(random_input(count, 100 + i).data());
  auto c = std::make_shared<native::calibration>();
  // The fingerprint ties the calibration to this network. The file and network names are only text
  // for messages.
  c->fingerprint = net.fingerprint();
  c->network = "the test network";
  c->file = "test.calibration.json";
  c->ranges = recorder.ranges();
  c->weight_max = net.weight_max();
  c->images = images;
  return c;
}

// The largest difference from `want`, relative to its largest magnitude.
float worst(const std::vector<float>& got, const std::vector<float>& want) {
  float most = 0, diff = 0;
  for (std::size_t i = 0; i < want.size(); ++i) {
    most = std::max(most, std::abs(want[i]));
    diff = std::max(diff, std::abs(got[i] - want[i]));
  }
  // For want {2, -4} and got {2.1, -4} this is 0.1 / 4 = 0.025. The caller must supply at least
  // one nonzero wanted value, and got must be no shorter than want.
  return diff / most;
}

// GoogleTest accepts only letters, digits and underscores in a parameter's name, so "fire module"
// becomes "fire_module".
std::string case_name(const testing::TestParamInfo<precision_case>& info) {
  std::string s = info.param.name;
  std::replace(s.begin(), s.end(), ' ', '_');
  return s;
}

class native_precision : public testing::TestWithParam<precision_case> {};

// The float32 network serves twice, as the reference output and as the source of the int8 ranges.
// All three networks come from the same layer_net, so they share weights and the calibration's
// fingerprint matches.
TEST_P(native_precision, reduced_types_stay_close_to_float32_and_the_output_layer_gives_float32) {
  const precision_case& c = GetParam();
  layer_net n(c.c, c.h, c.w);
  const std::string output = c.build(n);
  const native::network f32(n.net(), shape_of(n), output, "test net");
  const std::size_t count = static_cast<std::size_t>(c.c) * c.h * c.w;
  const std::vector<float> input = random_input(count, 1), want = forward(f32, input);

  const native::network bf16(n.net(), shape_of(n), output, "test net", {native::compute_type::bfloat16, nullptr});
  EXPECT_LT(worst(forward(bf16, input), want), 2e-2f) << c.name;

  const native::network int8(n.net(), shape_of(n), output, "test net",
                             {native::compute_type::int8, calibrate(f32, count, 16)});
  EXPECT_LT(worst(forward(int8, input), want), 5e-2f) << c.name;

  // Every convolution and inner product before the output layer in the reduced type; the
  // output layer ("out", "ip2") in float32 throughout in bfloat16, in int8 from int8 values
  // and weights to float32.
  const std::string last = output == "g" ? "out" : "ip2";
  for (const auto& [net, type] : {std::pair{&bf16, "bf16"}, std::pair{&int8, "s8"}}) {
    int reduced = 0;
    for (const std::string& line : net->steps(1)) {
      if (line.find("convolution") == std::string::npos && line.find("inner_product") == std::string::npos) continue;
      // Searching backwards from position 0 is a prefix test. The colon ends the layer name, so a
      // longer name that starts the same way does not match.
      if (line.rfind(last + ":", 0) == 0) {
        const bool int8 = net != &bf16;
        // The int8 text starts at "8", without the letter before it, so a signed or an unsigned
        // 8-bit source both match.
        EXPECT_NE(line.find(int8 ? "8 -> f32, weights s8" : "f32 -> f32, weights f32"), std::string::npos) << line;
        EXPECT_EQ(line.find("ref"), std::string::npos) << line;
      } else {
        EXPECT_NE(line.find(std::string("weights ") + type), std::string::npos) << line;
        EXPECT_EQ(line.find("ref"), std::string::npos) << line;  // no reference kernel
        ++reduced;
      }
    }
    // Without this check a plan whose lines matched neither word would pass with nothing compared.
    // The inner-product network has just one such layer, ip1, so no higher count can be asked of
    // both.
    EXPECT_GT(reduced, 0) << c.name << ": " << type;
  }
}

INSTANTIATE_TEST_SUITE_P(networks, native_precision, testing::ValuesIn(cases()), case_name);

TEST(native_precision_calibration, made_for_another_network_is_refused_naming_both) {
  layer_net a(3, 8, 8), b(3, 8, 8, 11);  // the same layers, other weights
  mlp(a);
  mlp(b);
  const native::network f32(a.net(), {1, 3, 8, 8}, "ip2", "a.prototxt");
  auto c = calibrate(f32, 3 * 8 * 8, 2);
  // The name is replaced after the calibration is made. The refusal must repeat this text, and the
  // matching network further down still accepts the calibration, so the name takes no part in the
  // match.
  c->network = "network 'a.prototxt' with weights 'a.caffemodel'";
  const std::string message = fixtures::error_of([&] {
    native::network(b.net(), {1, 3, 8, 8}, "ip2", "b.prototxt", {native::compute_type::int8, c});
  });
  EXPECT_NE(message.find("calibration file 'test.calibration.json' was made for network 'a.prototxt' with weights "
                         "'a.caffemodel'"),
            std::string::npos)
      << message;
  // The same network accepts it.
  EXPECT_NO_THROW(native::network(a.net(), {1, 3, 8, 8}, "ip2", "a.prototxt", {native::compute_type::int8, c}));
  // Ranges are a float32 plan's.
  const native::network bf16(a.net(), {1, 3, 8, 8}, "ip2", "a.prototxt", {native::compute_type::bfloat16, nullptr});
  native::runner r(bf16.plan(1));
  native::range_recorder recorder;
  EXPECT_THROW(r.record_ranges(&recorder), error);
}

TEST(native_precision_calibration, file_keeps_every_range_and_scale_and_names_what_is_wrong) {
  native::calibration c;
  c.fingerprint = "00ff";
  c.network = "network 'n.prototxt' with weights 'n.caffemodel'";
  c.images = 3;
  // A range is written as min, max, clip. The values are exact in binary, so the comparisons after
  // the round trip can be exact too.
  c.ranges = {{"conv1", {-1.5f, 2.25f, 2.f}}, {"fire2/concat", {0.f, 7.f, 6.5f}}};
  c.weight_max = {{"conv1", {0.5f, 0.25f}}};
  const native::calibration back = native::parse_calibration(native::calibration_json(c), "c.json");
  EXPECT_EQ(back.fingerprint, c.fingerprint);
  EXPECT_EQ(back.network, c.network);
  EXPECT_EQ(back.images, 3u);
  // The file name was never set in c. It comes from the second argument of parse_calibration.
  EXPECT_EQ(back.file, "c.json");
  ASSERT_EQ(back.ranges.size(), 2u);
  EXPECT_EQ(back.ranges.at("fire2/concat").clip, 6.5f);
  EXPECT_EQ(back.ranges.at("conv1").min, -1.5f);
  EXPECT_EQ(back.weight_max.at("conv1"), (std::vector<float>{0.5f, 0.25f}));

  // An object with another format, valid JSON that is no object and text that is no JSON must all
  // end in the same message.
  const std::pair<const char*, const char*> bad[] = {
      {"{\"format\": \"something else\"}", "c.json is not a calibration file of cls_pred"},
      {"[1, 2]", "c.json is not a calibration file of cls_pred"},
      {"not json", "c.json is not a calibration file of cls_pred"},
  };
  for (const auto& b : bad)
    EXPECT_NE(fixtures::error_of([&] { native::parse_calibration(b.first, "c.json"); }).find(b.second), std::string::npos)
        << b.first;
  std::string reversed = native::calibration_json(c);
  // This turns the minimum of conv1 into 9.5, above its maximum of 2.25. It relies on "-1.5"
  // appearing first as that minimum.
  reversed.replace(reversed.find("-1.5"), 4, "9.5");
  EXPECT_NE(fixtures::error_of([&] { native::parse_calibration(reversed, "c.json"); }).find("range of 'conv1'"),
            std::string::npos);
}

TEST(native_precision_calibration, recorder_keeps_the_extremes_and_a_quantile_of_the_magnitudes) {
  // Without an argument the recorder clips at the largest magnitude, with 0.5 at the median. Each
  // add counts as one image, and both recorders get the same two.
  native::range_recorder all, most(0.5);
  const float first[] = {-3, 1, 2, 0.5f}, second[] = {4, -1, 0, 0};
  for (auto* r : {&all, &most}) {
    r->add("v", first, 4);
    r->add("v", second, 4);
  }
  EXPECT_EQ(all.ranges().at("v").min, -3.f);
  EXPECT_EQ(all.ranges().at("v").max, 4.f);
  // The first image's largest magnitude is 3, from -3, and the second's is 4. The larger is kept.
  EXPECT_EQ(all.ranges().at("v").clip, 4.f);
  // The median magnitude of each image (1 of {0.5, 1, 2, 3}; 0 of {0, 0, 1, 4}), the larger kept.
  EXPECT_EQ(most.ranges().at("v").clip, 1.f);
  // The quantile bounds the clip alone, and the true maximum is still recorded.
  EXPECT_EQ(most.ranges().at("v").max, 4.f);
}

}  // namespace
