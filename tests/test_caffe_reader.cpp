// Our Caffe reader: both generations of the real models read to the same layers and blobs, the
// three input forms, the weight encodings, and broken files as errors naming the file and layer.
#include <gtest/gtest.h>

#include <google/protobuf/util/message_differencer.h>
#include <opencv2/dnn.hpp>

#include <cmath>
#include <cstring>
#include <string>
#include <vector>

#include "caffe_writer/wire.h"
#include "cls_pred/caffe/blob.h"
#include "cls_pred/caffe/net_reader.h"
#include "cls_pred/caffe/upgrade.h"
#include "fixtures/error_of.h"
#include "fixtures/files.h"
#include "fixtures/shared_models.h"

using namespace cls_pred;
using fixtures::error_of;
namespace pb = cls_pred::caffe_pb;

namespace {

// Joins the path without looking at the disk, so a test that uses it first asks
// fixtures::have_shared and skips when the models are not there.
std::string shared_path(const std::string& model, const std::string& file) {
  return std::string(CLS_PRED_SHARED_DIR) + "/models/" + model + "/" + file;
}

// What a network computes, without what only training reads (learning rates, fillers).
pb::NetParameter for_inference(pb::NetParameter net) {
  // `net` came in by value, so clearing fields here leaves the caller's message as it was.
  for (auto& layer : *net.mutable_layer()) {
    layer.clear_param();
    // The has_ checks matter: mutable_convolution_param() on a layer without that message would
    // create an empty one, and the comparison would then see a field that was never read.
    if (layer.has_convolution_param()) {
      layer.mutable_convolution_param()->clear_weight_filler();
      layer.mutable_convolution_param()->clear_bias_filler();
    }
    if (layer.has_inner_product_param()) {
      layer.mutable_inner_product_param()->clear_weight_filler();
      layer.mutable_inner_product_param()->clear_bias_filler();
    }
  }
  return net;
}

// Compares whole messages, blobs and their values included, after for_inference has dropped the
// training fields from copies of both. A field set to its default on one side and unset on the
// other counts as a difference. Compare fills `differences`, so a failure prints the field paths
// that differ.
void expect_same_net(const pb::NetParameter& a, const pb::NetParameter& b) {
  google::protobuf::util::MessageDifferencer differ;
  std::string differences;
  differ.ReportDifferencesToString(&differences);
  EXPECT_TRUE(differ.Compare(for_inference(a), for_inference(b))) << differences;
}

TEST(caffe_reader, both_generations_of_the_real_models_read_to_the_same_layers_and_blobs) {
  std::string reason;
  if (!fixtures::have_shared(&reason)) GTEST_SKIP() << reason;
  const struct {
    const char* model;
    const char* weights;
    int layers;  // with the Input layer
  } cases[] = {
      {"lenet_mnist", "lenet_iter_10000.caffemodel", 9},
      {"cifar10_quick", "cifar10_quick_iter_5000.caffemodel", 13},
      {"cifar10_full", "cifar10_full_iter_70000.caffemodel", 14},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.model);
    // Both reads take the same weights file, so whatever differs between the two results comes
    // from how the definitions were read.
    const pb::NetParameter v1 = caffe::read_net(shared_path(c.model, "deploy.prototxt"), shared_path(c.model, c.weights));
    pb::NetParameter v2 = caffe::read_net(shared_path(c.model, "deploy_v2.prototxt"), shared_path(c.model, c.weights));
    // An ASSERT, because the lines below index layer 0, and v2's layer 0 gets overwritten before
    // the comparison.
    ASSERT_EQ(v1.layer_size(), c.layers);
    EXPECT_EQ(v1.layer(0).type(), "Input");
    EXPECT_EQ(v1.layer(0).top(0), "data");
    // LeNet's V1 file declares a batch of 64, its V2 file one image.
    *v2.mutable_layer(0)->mutable_input_param() = v1.layer(0).input_param();
    expect_same_net(v1, v2);
    for (const auto& layer : v1.layer()) {
      // Convolution and InnerProduct layers carry two blobs here, the weights and then the bias.
      // Other layers, such as pooling or ReLU, must have none.
      const bool weighted = layer.type() == "Convolution" || layer.type() == "InnerProduct";
      EXPECT_EQ(layer.blobs_size(), weighted ? 2 : 0) << layer.name();
      for (const auto& blob : layer.blobs()) {
        std::int64_t count = 1;
        for (const auto d : blob.shape().dim()) count *= d;
        EXPECT_EQ(count, blob.data_size()) << layer.name();
        // Whatever encoding the file used, the reader hands on one form: dimensions in `shape`,
        // values in `data`. Code that takes the net relies on this and need not look at the legacy
        // `num` or the other value fields.
        EXPECT_FALSE(blob.has_num() || blob.double_data_size() || blob.has_raw_data()) << layer.name();
      }
    }
  }
}

TEST(caffe_reader, squeezenet_reads_with_its_net_level_input_as_an_input_layer) {
  std::string reason;
  if (!fixtures::have_shared(&reason)) GTEST_SKIP() << reason;
  const pb::NetParameter net = caffe::read_net(shared_path("squeezenet_v1_0", "deploy.prototxt"),
                                               shared_path("squeezenet_v1_0", "squeezenet_v1_0.caffemodel"));
  // A lower bound that also guards the access to layer 0. The exact structure is pinned by the two
  // counts at the end.
  ASSERT_GT(net.layer_size(), 60);
  const pb::LayerParameter& input = net.layer(0);
  EXPECT_EQ(input.type(), "Input");
  EXPECT_EQ(input.name(), "data");
  ASSERT_EQ(input.input_param().shape_size(), 1);
  EXPECT_EQ(input.input_param().shape(0).dim().size(), 4);
  EXPECT_EQ(input.input_param().shape(0).dim(3), 227);
  int convolutions = 0, concats = 0;
  for (const auto& layer : net.layer()) {
    if (layer.type() == "Concat") ++concats;
    if (layer.type() != "Convolution") continue;
    ++convolutions;
    ASSERT_EQ(layer.blobs_size(), 2) << layer.name();
    // Dimension 0 of a convolution's weights is its number of filters, and the bias holds one
    // value per filter, so both must match num_output from the definition. This ties blobs from
    // one file to parameters from the other.
    EXPECT_EQ(layer.blobs(0).shape().dim(0), layer.convolution_param().num_output()) << layer.name();
    EXPECT_EQ(layer.blobs(1).data_size(), layer.convolution_param().num_output()) << layer.name();
  }
  // SqueezeNet has a first and a last convolution around 8 fire modules of 3 convolutions and 1
  // concat: 1 + 8 * 3 + 1 = 26 convolutions and 8 concats.
  EXPECT_EQ(convolutions, 26);
  EXPECT_EQ(concats, 8);
}

// A small chain in the second generation's terms, its input given in `input`.
std::string small_net(const std::string& input) {
  return input + R"(
layer { name: "conv" type: "Convolution" bottom: "data" top: "conv"
  convolution_param { num_output: 2 kernel_size: 3 } }
layer { name: "relu" type: "ReLU" bottom: "conv" top: "conv" }
layer { name: "prob" type: "Softmax" bottom: "conv" top: "prob" })";
}

TEST(caffe_reader, the_three_input_forms_give_the_same_input_layer) {
  const std::string forms[] = {
      R"(input: "data" input_dim: 1 input_dim: 3 input_dim: 8 input_dim: 6)",
      R"(input: "data" input_shape { dim: 1 dim: 3 dim: 8 dim: 6 })",
      R"(layer { name: "data" type: "Input" top: "data" input_param { shape { dim: 1 dim: 3 dim: 8 dim: 6 } } })",
  };
  // The third form already is an Input layer, so it serves as the reference the two net-level
  // forms must be turned into.
  const pb::NetParameter expected = caffe::parse_definition(small_net(forms[2]), "input_layer.prototxt");
  ASSERT_EQ(expected.layer_size(), 4);
  for (const auto& form : forms) {
    SCOPED_TRACE(form);
    const pb::NetParameter net = caffe::parse_definition(small_net(form), "net.prototxt");
    expect_same_net(net, expected);
    // Sizes cannot be negative, so a sum of 0 shows that the four older fields are empty. If
    // net-level inputs stayed behind next to the new Input layer, the net would state its input
    // twice.
    EXPECT_EQ(net.input_size() + net.input_dim_size() + net.input_shape_size() + net.layers_size(), 0);
  }
  // Two net-level inputs: one Input layer each, in their order, before every other layer.
  const pb::NetParameter two = caffe::parse_definition(
      R"(input: "a" input: "b" input_shape { dim: 1 dim: 2 } input_shape { dim: 1 dim: 3 }
         layer { name: "cat" type: "Concat" bottom: "a" bottom: "b" top: "cat" })", "two.prototxt");
  ASSERT_EQ(two.layer_size(), 3);
  EXPECT_EQ(two.layer(0).name(), "a");
  EXPECT_EQ(two.layer(1).name(), "b");
  // Shapes are paired with inputs by position: "b" is the second input and takes the second shape,
  // 1 x 3, so its dimension 1 is 3 and not the 2 of "a".
  EXPECT_EQ(two.layer(1).input_param().shape(0).dim(1), 3);
}

TEST(caffe_reader, only_the_test_phase_layers_stay_and_in_place_layers_stay_as_written) {
  // The rules are judged for the TEST phase with the stage "deploy" and no level given. "drop"
  // goes because it excludes TEST, while "relu" stays because it excludes TRAIN alone. "unstaged"
  // goes because the stage it must not have is set, and "leveled" because a level left unset is 0,
  // below its minimum of 1. "loss" reads "label", which no layer here produces, so filtering has
  // to come before the check that bottoms exist, or this net would be refused.
  const pb::NetParameter net = caffe::parse_definition(R"(
    state { stage: "deploy" }
    layer { name: "train_data" type: "Data" top: "data" include { phase: TRAIN } }
    layer { name: "data" type: "Input" top: "data" include { phase: TEST }
      input_param { shape { dim: 1 dim: 4 } } }
    layer { name: "drop" type: "Dropout" bottom: "data" top: "data" exclude { phase: TEST } }
    layer { name: "relu" type: "ReLU" bottom: "data" top: "data" exclude { phase: TRAIN } }
    layer { name: "staged" type: "ReLU" bottom: "data" top: "data" include { stage: "deploy" } }
    layer { name: "unstaged" type: "ReLU" bottom: "data" top: "data" include { not_stage: "deploy" } }
    layer { name: "leveled" type: "ReLU" bottom: "data" top: "data" include { min_level: 1 } }
    layer { name: "loss" type: "SoftmaxWithLoss" bottom: "data" bottom: "label" top: "loss" include { phase: TRAIN } }
    layer { name: "prob" type: "Softmax" bottom: "data" top: "prob" })", "phases.prototxt");
  std::vector<std::string> names;
  for (const auto& layer : net.layer()) names.push_back(layer.name());
  EXPECT_EQ(names, (std::vector<std::string>{"data", "relu", "staged", "prob"}));
  // The in-place "relu" keeps "data" as both bottom and top. The reader does not give the output a
  // new name, so code that takes the net must handle a blob that is overwritten.
  EXPECT_EQ(net.layer(1).bottom(0), "data");
  EXPECT_EQ(net.layer(1).top(0), "data");
}

TEST(caffe_reader, first_generation_layers_take_the_second_generations_names_and_fields) {
  // Every type the first generation defines has a name in the second.
  const auto* types = pb::V1LayerParameter::LayerType_descriptor();
  // Walking the enum's descriptor instead of a written list means that a type added to the enum
  // without a name in v2_type_name fails here. NONE is the one value that must give an empty name.
  for (int i = 0; i < types->value_count(); ++i) {
    // value(i) goes by position in the enum's definition, which need not equal the value's number,
    // so the number is taken from the descriptor.
    const auto type = static_cast<pb::V1LayerParameter::LayerType>(types->value(i)->number());
    EXPECT_EQ(caffe::v2_type_name(type).empty(), type == pb::V1LayerParameter::NONE) << types->value(i)->name();
  }
  // The "ip" layer has the first generation's parallel lists: two blobs_lr values but a single
  // weight_decay. The second generation has one `param` entry per blob instead.
  const pb::NetParameter net = caffe::parse_definition(R"(
    input: "data" input_dim: 1 input_dim: 1 input_dim: 5 input_dim: 5
    layers { name: "pool" type: POOLING bottom: "data" top: "pool" pooling_param { pool: AVE kernel_size: 2 } }
    layers { name: "ip" type: INNER_PRODUCT bottom: "pool" top: "ip" blobs_lr: 1 blobs_lr: 2 weight_decay: 3
      inner_product_param { num_output: 7 } }
    layers { name: "loss" type: SOFTMAX_LOSS bottom: "ip" top: "loss" })", "v1.prototxt");
  ASSERT_EQ(net.layer_size(), 4);
  EXPECT_EQ(net.layer(1).type(), "Pooling");
  EXPECT_EQ(net.layer(1).pooling_param().pool(), pb::PoolingParameter::AVE);
  EXPECT_EQ(net.layer(2).type(), "InnerProduct");
  EXPECT_EQ(net.layer(2).inner_product_param().num_output(), 7u);
  // Two blobs_lr values make two `param` entries: entry 1 takes the second rate, 2, and entry 0
  // takes the first decay, 3.
  ASSERT_EQ(net.layer(2).param_size(), 2);
  EXPECT_EQ(net.layer(2).param(1).lr_mult(), 2.0f);
  EXPECT_EQ(net.layer(2).param(0).decay_mult(), 3.0f);
  EXPECT_EQ(net.layer(3).type(), "SoftmaxWithLoss");
}

TEST(caffe_reader, opencvs_ceil_mode_is_read_as_the_rounding_mode) {
  // Reads a pooling layer with the given extra fields and returns its rounding mode. It also
  // checks that ceil_mode is gone afterwards, so that round_mode is the one place to look. The
  // mode matters for this 5 x 5 input: (5 - 2) / 2 = 1.5, so rounding up gives 3 outputs a side
  // and rounding down gives 2.
  const auto mode = [](const std::string& pooling) {
    const pb::NetParameter net = caffe::parse_definition(
        R"(input: "data" input_shape { dim: 1 dim: 1 dim: 5 dim: 5 }
           layer { name: "pool" type: "Pooling" bottom: "data" top: "pool" pooling_param { kernel_size: 2 stride: 2 )" +
            pooling + " } }", "pool.prototxt");
    EXPECT_FALSE(net.layer(1).pooling_param().has_ceil_mode());
    return net.layer(1).pooling_param().round_mode();
  };
  // With neither field given the result is CEIL, the default rounding in Caffe.
  EXPECT_EQ(mode(""), pb::PoolingParameter::CEIL);
  EXPECT_EQ(mode("ceil_mode: true"), pb::PoolingParameter::CEIL);
  EXPECT_EQ(mode("ceil_mode: false"), pb::PoolingParameter::FLOOR);
  EXPECT_EQ(mode("round_mode: FLOOR"), pb::PoolingParameter::FLOOR);
  // Fields that contradict each other are an error, not a matter of one winning. The parse throws
  // inside the lambda, so its own check is not reached.
  EXPECT_NE(error_of([&] { mode("ceil_mode: false round_mode: CEIL"); }).find("layer 'pool': pooling_param's ceil_mode and round_mode disagree"),
            std::string::npos);
}

// The weights of `net` as a second-generation caffemodel, each blob rewritten by `encode`.
template <typename Encode>
std::string weights_of(pb::NetParameter net, Encode encode) {
  // The net is a copy, so `encode` may rewrite the blobs in place and the caller's net can be used
  // again for the next encoding.
  for (auto& layer : *net.mutable_layer())
    for (auto& blob : *layer.mutable_blobs()) encode(blob);
  return net.SerializeAsString();
}

TEST(caffe_reader, weights_as_data_double_data_and_raw_data_read_alike) {
  std::string reason;
  if (!fixtures::have_shared(&reason)) GTEST_SKIP() << reason;
  const std::string prototxt = shared_path("lenet_mnist", "deploy_v2.prototxt");
  const std::string real = shared_path("lenet_mnist", "lenet_iter_10000.caffemodel");
  const pb::NetParameter expected = caffe::read_net(prototxt, real);
  const std::string text = fixtures::slurp(prototxt);
  // Widening a float to a double is exact and so is narrowing it back, so the comparison can
  // demand equal values. The doubles are added before `data` is cleared, since they are read from
  // it.
  const auto as_double = [](pb::BlobProto& b) {
    for (const float f : b.data()) b.add_double_data(f);
    b.clear_data();
  };
  const auto as_raw_float = [](pb::BlobProto& b) {
    // The string gets its full size first, 4 bytes for each float, because memcpy writes into it
    // and does not grow it.
    std::string raw(static_cast<std::size_t>(b.data_size()) * 4, '\0');
    std::memcpy(raw.data(), b.data().data(), raw.size());  // the hosts we build on are little-endian, as the files are
    b.set_raw_data(raw);
    b.set_raw_data_type(pb::FLOAT);
    // Without this the blob would hold its values in both `data` and raw_data, which the reader
    // refuses.
    b.clear_data();
  };
  const auto as_legacy_dims = [](pb::BlobProto& b) {
    // Copies the dimensions out, because clear_shape below destroys them. Ones are then put in
    // front until there are 4: a bias of shape 20 becomes 1 x 1 x 1 x 20. Exactly four are written
    // back, so this is for blobs of at most 4 dimensions.
    std::vector<std::int64_t> dims(b.shape().dim().begin(), b.shape().dim().end());
    while (dims.size() < 4) dims.insert(dims.begin(), 1);
    b.set_num(static_cast<int>(dims[0]));
    b.set_channels(static_cast<int>(dims[1]));
    b.set_height(static_cast<int>(dims[2]));
    b.set_width(static_cast<int>(dims[3]));
    b.clear_shape();
  };
  const struct {
    const char* what;
    std::string bytes;
  } cases[] = {
      {"double_data", weights_of(expected, as_double)},
      {"raw_data of floats", weights_of(expected, as_raw_float)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // The file names passed here serve error messages; the contents come from `text` and `bytes`.
    expect_same_net(caffe::parse_net(text, prototxt, c.bytes, "w.caffemodel"), expected);
  }
  // Legacy dimensions are the 4-D shape they state.
  const pb::NetParameter legacy = caffe::parse_net(text, prototxt, weights_of(expected, as_legacy_dims), "w.caffemodel");
  const pb::BlobProto& bias = legacy.layer(1).blobs(1);
  EXPECT_EQ(std::vector<std::int64_t>(bias.shape().dim().begin(), bias.shape().dim().end()),
            (std::vector<std::int64_t>{1, 1, 1, 20}));
  EXPECT_EQ(bias.data_size(), 20);
  EXPECT_FALSE(bias.has_num());
}

TEST(caffe_reader, half_precision_weights_of_opencvs_shrunk_models_read_within_their_precision) {
  std::string reason;
  if (!fixtures::have_shared(&reason)) GTEST_SKIP() << reason;
  fixtures::temp_dir dir("caffe_fp16");
  const std::string prototxt = shared_path("lenet_mnist", "deploy_v2.prototxt");
  const std::string real = shared_path("lenet_mnist", "lenet_iter_10000.caffemodel");
  const std::string half = (dir.path / "lenet_fp16.caffemodel").string();
  // OpenCV writes the half-precision file itself, so the test covers the encoding that real shrunk
  // models have and not our own idea of it.
  cv::dnn::shrinkCaffeModel(real, half);
  const pb::NetParameter expected = caffe::read_net(prototxt, real);
  const pb::NetParameter shrunk = caffe::read_net(prototxt, half);
  ASSERT_EQ(shrunk.layer_size(), expected.layer_size());
  int blobs = 0;
  for (int l = 0; l < expected.layer_size(); ++l) {
    // The counts are asserted before the loops index both nets side by side. A missing blob then
    // ends the test with the layer's name instead of an access out of range.
    ASSERT_EQ(shrunk.layer(l).blobs_size(), expected.layer(l).blobs_size()) << expected.layer(l).name();
    for (int b = 0; b < expected.layer(l).blobs_size(); ++b, ++blobs) {
      const pb::BlobProto& want = expected.layer(l).blobs(b);
      const pb::BlobProto& got = shrunk.layer(l).blobs(b);
      ASSERT_EQ(got.data_size(), want.data_size());
      EXPECT_EQ(got.shape().dim_size(), want.shape().dim_size());
      for (int i = 0; i < want.data_size(); ++i) {
        // Half precision: 11 significant bits, subnormals below 2^-14.
        const float tolerance = std::max(std::abs(want.data(i)) * 0x1p-11f, 0x1p-25f);
        ASSERT_NEAR(got.data(i), want.data(i), tolerance) << expected.layer(l).name() << " blob " << b << " value " << i;
      }
    }
  }
  // 4 layers with weights and a bias each. The count also shows that the loops above compared
  // something.
  EXPECT_EQ(blobs, 8);
  // The file really holds half-precision values: half the size of the original, near enough.
  EXPECT_LT(fixtures::slurp(half).size(), fixtures::slurp(real).size() * 6 / 10);
}

TEST(caffe_reader, half_precision_numbers_convert_exactly) {
  // The values cover both zero and infinity, the largest finite half and both sides of the step
  // from subnormal to normal. For example 0x3555 has exponent bits 13 and fraction 341, so it is
  // (1 + 341/1024) * 2^(13 - 15) = 0.333251953125. Every half fits a float exactly, hence
  // EXPECT_EQ without a tolerance.
  const struct {
    std::uint16_t bits;
    float value;
  } cases[] = {{0x0000, 0.0f}, {0x3c00, 1.0f}, {0xc000, -2.0f}, {0x3555, 0.333251953125f}, {0x7bff, 65504.0f},
               {0x0001, 0x1p-24f}, {0x03ff, 0x1.ff8p-15f}, {0x0400, 0x1p-14f}, {0xfc00, -INFINITY}};
  for (const auto& c : cases) EXPECT_EQ(caffe::half_to_float(c.bits), c.value) << std::hex << c.bits;
  // NaN and negative zero cannot go in the table: NaN equals nothing, itself included, and -0.0 ==
  // 0.0 would pass even if the sign were lost.
  EXPECT_TRUE(std::isnan(caffe::half_to_float(0x7e00)));
  EXPECT_TRUE(std::signbit(caffe::half_to_float(0x8000)));
}

// Hand-encoded weights files, for faults protobuf's own writer cannot make.
caffe_writer::message blob_of(const std::vector<std::int64_t>& dims, const std::vector<float>& values) {
  caffe_writer::message shape;
  shape.add_packed_int64(1, dims);
  caffe_writer::message blob;
  blob.add_message(7, shape).add_packed_floats(5, values);
  return blob;
}

// Takes the blob as finished bytes and adds it as a string. On the wire a string and a nested
// message look the same, tag, length, bytes, so damaged blob bytes can be put in unchanged under a
// correct length.
std::string weights_file(const std::string& layer_name, const std::string& blob_bytes) {
  caffe_writer::message layer;
  layer.add_string(1, layer_name).add_string(7, blob_bytes);
  caffe_writer::message net;
  net.add_string(1, "net").add_message(100, layer);
  return net.bytes();
}

TEST(caffe_reader, broken_weights_files_are_errors_naming_the_file_and_the_layer) {
  const std::string prototxt = small_net(R"(input: "data" input_shape { dim: 1 dim: 3 dim: 8 dim: 6 })");
  const std::string good_blob = blob_of({2, 3}, {1, 2, 3, 4, 5, 6}).bytes();
  // Shows that the undamaged file reads, so the errors below come from the damage. A 2 x 3 blob
  // would not fit this 3 x 3 convolution, and still it reads: the blob is checked against its own
  // shape, not against the layer's parameters.
  ASSERT_EQ(caffe::parse_net(prototxt, "n.prototxt", weights_file("conv", good_blob), "w").layer(1).blobs(0).data_size(), 6);
  caffe_writer::message wrong_type;
  wrong_type.add_string(1, "conv").add_varint(7, 5);  // blobs as a number
  caffe_writer::message claims_gigabytes;
  claims_gigabytes.add_varint(1, 1).add_varint(2, 3);
  // The tag 0x2a is field 5, length-delimited, and the five bytes after it are the varint for
  // 2^32, with 4 bytes of content behind them. The length must be compared with the bytes left
  // before anything is allocated, and in 64 bits, as 2^32 cut to 32 bits would be 0.
  const std::string four_gigabytes = claims_gigabytes.bytes() + std::string("\x2a\x80\x80\x80\x80\x10", 6) + "abcd";  // data: 2^32 bytes
  caffe_writer::message with_group;
  with_group.add_string(1, "conv");
  std::string raw_odd;
  {
    // A blob of shape 2 without float values, given raw_data of 3 bytes. A half takes 2 bytes, so
    // the last byte is left over, and the error must name this rather than a count that misses the
    // shape.
    caffe_writer::message blob = blob_of({2}, {});
    blob.add_varint(10, 2).add_string(12, "abc");
    raw_odd = blob.bytes();
  }
  // This file is 48 bytes: 5 for the net's name, 3 for the layer's tag and length, 40 for the
  // layer. The blob's 24 bytes of floats come last, so dropping 5 bytes cuts into them. Keeping 14
  // leaves 5 + 3 + 6, which ends right after the layer's name, so the error can still name the
  // layer.
  const std::string good = weights_file("conv", good_blob);
  // `bytes` is a std::string because the contents may include zero bytes. Literals that hold one,
  // like the JPEG header, are built with an explicit length, or they would end at the first zero.
  const struct {
    const char* what;
    std::string bytes;
    std::string detail;
  } cases[] = {
      {"empty", "", "is empty"},
      {"cut in the middle of a blob", good.substr(0, good.size() - 5), "layer 'conv'.blobs[0]: field of 24 bytes runs past the end"},
      {"cut inside the layer", good.substr(0, 14), "layer 'conv': field of"},
      {"cut inside a number", good + "\x08", "at the top level: truncated number"},
      {"blobs of the wrong wire type", caffe_writer::message().add_message(100, wrong_type).bytes(),
       "layer 'conv': field 'blobs' (7) is a number, its definition takes a length-delimited"},
      {"a length claiming 4 GiB", weights_file("conv", four_gigabytes), "layer 'conv'.blobs[0]: field of 4294967296 bytes runs past the end"},
      {"a shape of 10^13 values", weights_file("conv", blob_of({100000, 100000, 1000}, {1, 2}).bytes()),
       "layer 'conv': blob 0: the shape 100000 x 100000 x 1000 holds more than 2147483647 values"},
      {"a negative dimension", weights_file("conv", blob_of({2, -3}, {1, 2}).bytes()), "layer 'conv': blob 0: the shape 2 x -3 has a negative dimension"},
      {"values that do not fill the shape", weights_file("conv", blob_of({2, 3}, {1, 2, 3, 4, 5}).bytes()),
       "layer 'conv': blob 0: the blob holds 5 values, its shape 2 x 3 needs 6"},
      {"half precision of an odd length", weights_file("conv", raw_odd), "layer 'conv': blob 0: raw_data of 3 bytes is no whole number of half-precision values"},
      {"floats and doubles", weights_file("conv", blob_of({1}, {1}).add_string(8, std::string(8, '\0')).bytes()),
       "layer 'conv': blob 0: the blob holds values in more than one of data, double_data and raw_data"},
      {"packed floats of an odd length", weights_file("conv", caffe_writer::message().add_string(5, "abcde").bytes()),
       "layer 'conv'.blobs[0]: packed float data of a length (5 bytes) that is no multiple of 4"},
      {"a group", weights_file("conv", "") + "\x0b\x0c", "at the top level: a group"},
      {"a JPEG", std::string("\xff\xd8\xff\xe0\x00\x10JFIF", 10), "at the top level: "},
      {"a prototxt", prototxt, "at the top level"},
      {"a first-generation layer without a type", caffe_writer::message().add_message(2, caffe_writer::message().add_string(4, "old")).bytes(),
       "layer 'old': a first-generation layer without a type"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const std::string message = error_of([&] { caffe::parse_net(prototxt, "n.prototxt", c.bytes, "/m/w.caffemodel"); });
    // rfind with position 0 can match at the start alone, so this tests for a prefix without
    // searching the whole message.
    EXPECT_EQ(message.rfind("weights file '/m/w.caffemodel': ", 0), 0u) << message;
    EXPECT_NE(message.find(c.detail), std::string::npos) << message;
  }
}

TEST(caffe_reader, a_truncated_real_caffemodel_names_the_layer_it_ends_in) {
  std::string reason;
  if (!fixtures::have_shared(&reason)) GTEST_SKIP() << reason;
  const std::string prototxt = shared_path("cifar10_quick", "deploy.prototxt");
  const std::string bytes = fixtures::slurp(shared_path("cifar10_quick", "cifar10_quick_iter_5000.caffemodel"));
  const std::string text = fixtures::slurp(prototxt);
  const std::string cut = error_of([&] { caffe::parse_net(text, prototxt, bytes.substr(0, bytes.size() / 2), "half.caffemodel"); });
  // The expected text stops at the opening quote, so the test does not depend on which layer the
  // middle of the file falls in, just on a layer being named.
  EXPECT_EQ(cut.rfind("weights file 'half.caffemodel': layer '", 0), 0u) << cut;
  EXPECT_NE(cut.find("runs past the end"), std::string::npos) << cut;
  // The weights given as the definition, and the definition as the weights.
  EXPECT_EQ(error_of([&] { caffe::parse_net(bytes, "w.prototxt", bytes, "w.caffemodel"); }).rfind("network definition 'w.prototxt': line ", 0), 0u);
  // Text handed in as weights must be reported against the weights file, so that a user who swaps
  // the two arguments sees which one is wrong.
  EXPECT_EQ(error_of([&] { caffe::parse_net(text, "d.prototxt", text, "d.caffemodel"); }).rfind("weights file 'd.caffemodel': ", 0), 0u);
}

TEST(caffe_reader, broken_definitions_are_errors_naming_the_file_and_the_layer) {
  const std::string input = R"(input: "data" input_shape { dim: 1 dim: 3 dim: 8 dim: 6 })";
  const std::string good = small_net(input);
  // The 100000 braces are never closed. The parser must stop at its own depth limit and return an
  // error, because recursing once per brace could exhaust the stack.
  std::string deep = "layer { name: \"deep\" ";  // unknown fields nested far past the stack's depth
  for (int i = 0; i < 100000; ++i) deep += "x { ";
  const struct {
    const char* what;
    std::string text;
    std::string detail;
  } cases[] = {
      {"empty", "", "is empty"},
      {"a bottom no layer produces", input + R"( layer { name: "relu" type: "ReLU" bottom: "nowhere" top: "r" })",
       "layer 'relu' takes the bottom 'nowhere', which no layer produces"},
      {"a cycle", input + R"( layer { name: "a" type: "ReLU" bottom: "b" top: "a" } layer { name: "b" type: "ReLU" bottom: "a" top: "b" })",
       "layer 'a' takes the bottom 'b', which only a later layer (layer 'b') produces: a cycle, or layers out of order"},
      {"a layer reading its own output first", input + R"( layer { name: "self" type: "Eltwise" bottom: "data" bottom: "self" top: "self" })",
       "layer 'self' takes the bottom 'self', which only a later layer (layer 'self') produces"},
      {"cut in a layer", good.substr(0, good.find("kernel_size")), "in layer 'conv': "},
      {"a syntax error", input + "\nlayer { name: \"conv\" type: \"Convolution\" bottom: \"data\" top: \"conv\"\n  convolution_param { num_output: two } }",
       "line 3, column 35, in layer 'conv': Expected integer, got: two"},
      {"an unknown enum value", input + R"( layer { name: "p" type: "Pooling" bottom: "data" top: "p" pooling_param { pool: MEDIAN } })",
       "in layer 'p': "},
      {"an error before the name", input + R"( layer { type: "ReLU" bottom: 3 })", "in layer #1: "},
      {"a layer without a type", input + R"( layer { name: "x" bottom: "data" top: "x" })", "layer 'x': has no type"},
      {"both kinds of rules", input + R"( layer { name: "x" type: "ReLU" bottom: "data" top: "x" include { phase: TEST } exclude { phase: TRAIN } })",
       "layer 'x': has both include and exclude rules"},
      {"both generations", input + R"( layer { name: "x" type: "ReLU" bottom: "data" top: "x" } layers { name: "y" type: RELU bottom: "x" top: "y" })",
       "mixes `layer` entries with first-generation `layers` entries"},
      {"three input_dim values", R"(input: "data" input_dim: 1 input_dim: 3 input_dim: 8)",
       "names 1 input but gives 3 input_dim values; each input takes 4"},
      {"both input_dim and input_shape", R"(input: "data" input_dim: 1 input_dim: 3 input_dim: 8 input_dim: 8 input_shape { dim: 1 })",
       "both as input_dim and as input_shape"},
      {"an input without a shape", R"(input: "data")", "names the input 'data' without its shape"},
      {"a shape without an input", R"(input_shape { dim: 1 })", "without an input name"},
      {"an empty input dimension", R"(input: "data" input_dim: 1 input_dim: 0 input_dim: 8 input_dim: 8)",
       "input 'data': the input shape 1 x 0 x 8 x 8 has a dimension below 1"},
      {"an input of 10^15 values", R"(layer { name: "in" type: "Input" top: "data" input_param { shape { dim: 100000 dim: 100000 dim: 100000 } } })",
       "layer 'in': the shape 100000 x 100000 x 100000 holds more than 2147483647 values"},
      {"braces nested 100000 deep", deep, "in layer 'deep': Message is too deep"},
      {"a blob in the definition that does not fill its shape",
       input + R"( layer { name: "s" type: "Scale" bottom: "data" top: "s" blobs { shape { dim: 3 } data: 1 } })",
       "layer 's': blob 0: the blob holds 1 value, its shape 3 needs 3"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // parse_definition takes no weights, so these errors are found from the definition alone. That
    // includes the last case, where blobs written in a prototxt get the same shape check as those
    // in a weights file.
    const std::string message = error_of([&] { caffe::parse_definition(c.text, "/m/net.prototxt"); });
    EXPECT_EQ(message.rfind("network definition '/m/net.prototxt': ", 0), 0u) << message;
    EXPECT_NE(message.find(c.detail), std::string::npos) << message;
  }
}

TEST(caffe_reader, missing_empty_and_directory_files_are_errors_naming_them) {
  fixtures::temp_dir dir("caffe_files");
  const std::string prototxt = dir.write("net.prototxt", small_net(R"(input: "data" input_shape { dim: 1 dim: 3 dim: 8 dim: 6 })")).string();
  const std::string weights = dir.write("w.caffemodel", weights_file("conv", blob_of({1}, {1}).bytes())).string();
  const std::string empty = dir.write("empty.caffemodel", "").string();
  const std::string missing = (dir.path / "none.caffemodel").string();
  // The temporary directory itself stands in for the file. Opening a directory can succeed on some
  // systems, so the reader has to recognise it to give a clear message.
  const std::string folder = dir.path.string();
  // The good pair reads, so each error below is caused by the one path that was exchanged. One
  // blob on a convolution is accepted, as the reader does not demand a bias.
  EXPECT_EQ(caffe::read_net(prototxt, weights).layer(1).blobs_size(), 1);
  EXPECT_EQ(error_of([&] { caffe::read_net(prototxt, missing); }), "weights file '" + missing + "': does not exist");
  EXPECT_EQ(error_of([&] { caffe::read_net(missing, weights); }), "network definition '" + missing + "': does not exist");
  // Empty input is a valid protobuf message in both the binary and the text format, so without a
  // check of its own an empty file would read as a net with no layers.
  EXPECT_EQ(error_of([&] { caffe::read_net(prototxt, empty); }), "weights file '" + empty + "': is empty");
  EXPECT_EQ(error_of([&] { caffe::read_net(empty, weights); }), "network definition '" + empty + "': is empty");
  EXPECT_EQ(error_of([&] { caffe::read_net(prototxt, folder); }), "weights file '" + folder + "': is a directory, not a file");
  EXPECT_EQ(error_of([&] { caffe::read_net(folder, weights); }), "network definition '" + folder + "': is a directory, not a file");
}

}  // namespace
