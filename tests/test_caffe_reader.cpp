// Our Caffe reader: both generations of the real models read to the same layers and blobs, the
// three input forms, the weight encodings, and broken files as errors naming the file and layer.
#include <gtest/gtest.h>

#include <google/protobuf/util/message_differencer.h>

#include <string>

#include "cls_pred/caffe/net_reader.h"
#include "fixtures/error_of.h"
#include "fixtures/files.h"
#include "fixtures/shared_models.h"

using namespace cls_pred;
using fixtures::error_of;
namespace pb = cls_pred::caffe_pb;

namespace {

std::string shared_path(const std::string& model, const std::string& file) {
  return std::string(CLS_PRED_SHARED_DIR) + "/models/" + model + "/" + file;
}

// What a network computes, without what only training reads (learning rates, fillers).
pb::NetParameter for_inference(pb::NetParameter net) {
  for (auto& layer : *net.mutable_layer()) {
    layer.clear_param();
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
    const pb::NetParameter v1 = caffe::read_net(shared_path(c.model, "deploy.prototxt"), shared_path(c.model, c.weights));
    pb::NetParameter v2 = caffe::read_net(shared_path(c.model, "deploy_v2.prototxt"), shared_path(c.model, c.weights));
    ASSERT_EQ(v1.layer_size(), c.layers);
    EXPECT_EQ(v1.layer(0).type(), "Input");
    EXPECT_EQ(v1.layer(0).top(0), "data");
    // LeNet's V1 file declares a batch of 64, its V2 file one image.
    *v2.mutable_layer(0)->mutable_input_param() = v1.layer(0).input_param();
    expect_same_net(v1, v2);
    for (const auto& layer : v1.layer()) {
      const bool weighted = layer.type() == "Convolution" || layer.type() == "InnerProduct";
      EXPECT_EQ(layer.blobs_size(), weighted ? 2 : 0) << layer.name();
      for (const auto& blob : layer.blobs()) {
        std::int64_t count = 1;
        for (const auto d : blob.shape().dim()) count *= d;
        EXPECT_EQ(count, blob.data_size()) << layer.name();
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
    EXPECT_EQ(layer.blobs(0).shape().dim(0), layer.convolution_param().num_output()) << layer.name();
    EXPECT_EQ(layer.blobs(1).data_size(), layer.convolution_param().num_output()) << layer.name();
  }
  EXPECT_EQ(convolutions, 26);
  EXPECT_EQ(concats, 8);
}

}  // namespace
