// The converter to ONNX on networks in the style of the published classifier families, each layer
// type and the pooling geometry: written as Caffe files, read by our reader, converted; OpenCV's
// ONNX importer on the converted model equals OpenCV's Caffe importer on the files, and ONNX
// Runtime agrees.
#include <algorithm>
#include <cmath>
#include <filesystem>
#include <functional>
#include <random>

#include <gtest/gtest.h>
#include <opencv2/dnn.hpp>

#include "caffe_writer/net_files.h"
#include "cls_pred/caffe/net_reader.h"
#include "cls_pred/caffe/onnx_export.h"
#include "cls_pred/caffe/onnx_check.h"
#include "cls_pred/caffe/shapes.h"
#include "cls_pred/errors.h"
#include "cls_pred/native/model.h"
#include "fixtures/files.h"
#include "fixtures/onnx_runtime.h"
#include "fixtures/test_name.h"

namespace fs = std::filesystem;
using cls_pred::caffe_pb::LayerParameter;
using cls_pred::caffe_pb::NetParameter;
using caffe_writer::add_layer;

namespace {

// A net under construction, with the random weights of its layers.
struct builder {
  NetParameter net;
  // The seed is fixed, so a failing net gets the same weights again on the next run.
  std::mt19937 rng{7};

  // The shape includes the batch size and goes into an Input layer at index 0 of the net. Tests
  // that declare the input in another form rely on that position when they remove it.
  explicit builder(std::vector<long> input_shape, const std::string& input = "data") {
    auto& l = add_layer(net, input, "Input", {}, {input});
    auto* s = l.mutable_input_param()->add_shape();
    for (long d : input_shape) s->add_dim(d);
  }
  // With no tops given, the layer writes a blob of its own name, so later calls can name a layer
  // as their bottom. The returned reference points into the net, which lets callers set parameters
  // and add weights after the layer exists.
  LayerParameter& layer(const std::string& name, const std::string& type, const std::vector<std::string>& bottoms,
                        const std::vector<std::string>& tops = {}) {
    return add_layer(net, name, type, bottoms, tops.empty() ? std::vector<std::string>{name} : tops);
  }
  void blob(LayerParameter& l, const std::vector<long>& shape, float low = -0.5f, float high = 0.5f) {
    caffe_writer::add_random_blob(*l.mutable_blobs(), shape, rng, low, high);
  }
  // The caller gives the channel counts, and nothing here checks them against the bottom. Values
  // equal to the defaults stay unset, so the written prototxt also exercises the reader on absent
  // fields. The blobs follow Caffe's order: weights of out x in/group x kernel x kernel, then one
  // bias per output.
  LayerParameter& conv(const std::string& name, const std::string& bottom, long in, long out, long kernel,
                       long stride = 1, long pad = 0, long group = 1, const std::string& top = {}) {
    auto& l = layer(name, "Convolution", {bottom}, {top.empty() ? name : top});
    auto* p = l.mutable_convolution_param();
    p->set_num_output(static_cast<unsigned>(out));
    p->add_kernel_size(static_cast<unsigned>(kernel));
    if (stride != 1) p->add_stride(static_cast<unsigned>(stride));
    if (pad) p->add_pad(static_cast<unsigned>(pad));
    if (group != 1) p->set_group(static_cast<unsigned>(group));
    // The range shrinks with the number of inputs to one output, so activations neither explode
    // nor fade through the layers. For 8 inputs in 2 groups with a 3x3 kernel that number is 8 / 2
    // * 9 = 36, giving 1.5 / 6 = 0.25. The division by group must come first, as written.
    const float range = 1.5f / std::sqrt(static_cast<float>(in / group * kernel * kernel));
    blob(l, {out, in / group, kernel, kernel}, -range, range);
    blob(l, {out}, -0.1f, 0.1f);
    return l;
  }
  // Bottom and top are the same blob, so the layer rewrites it in place and later layers read the
  // rectified values under the old name. The layer itself is called "relu_" plus the blob, a name
  // the output tests ask for.
  LayerParameter& relu(const std::string& blob_name) { return layer("relu_" + blob_name, "ReLU", {blob_name}, {blob_name}); }
  LayerParameter& pool(const std::string& name, const std::string& bottom, bool max, long kernel, long stride, long pad = 0) {
    auto& l = layer(name, "Pooling", {bottom});
    auto* p = l.mutable_pooling_param();
    p->set_pool(max ? cls_pred::caffe_pb::PoolingParameter::MAX : cls_pred::caffe_pb::PoolingParameter::AVE);
    p->set_kernel_size(static_cast<unsigned>(kernel));
    p->set_stride(static_cast<unsigned>(stride));
    if (pad) p->set_pad(static_cast<unsigned>(pad));
    return l;
  }
  // No kernel size is set: the window is the whole plane, which leaves N x C x 1 x 1.
  LayerParameter& global_pool(const std::string& name, const std::string& bottom) {
    auto& l = layer(name, "Pooling", {bottom});
    l.mutable_pooling_param()->set_pool(cls_pred::caffe_pb::PoolingParameter::AVE);
    l.mutable_pooling_param()->set_global_pooling(true);
    return l;
  }
  // `in` is the element count of one flattened sample, channels times height times width, which
  // the caller must work out from the layers before it.
  LayerParameter& ip(const std::string& name, const std::string& bottom, long in, long out) {
    auto& l = layer(name, "InnerProduct", {bottom});
    l.mutable_inner_product_param()->set_num_output(static_cast<unsigned>(out));
    const float range = 1.5f / std::sqrt(static_cast<float>(in));
    blob(l, {out, in}, -range, range);
    blob(l, {out}, -0.1f, 0.1f);
    return l;
  }
  // Caffe's BatchNorm (statistics as sums with a factor) and the Scale after it, in place.
  void batch_norm_scale(const std::string& blob_name, long channels, float factor = 0.75f) {
    // Both layers use the blob as bottom and top, so the next layer reads the normalised and
    // scaled values under the unchanged name.
    auto& bn = layer("bn_" + blob_name, "BatchNorm", {blob_name}, {blob_name});
    // Caffe divides the stored statistics by the factor. Multiplying the bounds by it here keeps
    // the effective mean within 0.3 of zero and the variance between 0.5 and 1.5 whatever the
    // factor: with 999.98 the stored mean reaches about 300 and comes back to 0.3.
    blob(bn, {channels}, -0.3f * factor, 0.3f * factor);
    blob(bn, {channels}, 0.5f * factor, 1.5f * factor);
    // The third blob holds the factor itself, one value of shape {1}. It has to follow mean and
    // variance because the blobs are told apart by position.
    bn.add_blobs()->add_data(factor);
    bn.mutable_blobs(2)->mutable_shape()->add_dim(1);
    auto& sc = layer("scale_" + blob_name, "Scale", {blob_name}, {blob_name});
    sc.mutable_scale_param()->set_bias_term(true);
    // Factors between 0.5 and 1.5 keep each channel alive: none is scaled to zero, where a wrong
    // result would go unseen.
    blob(sc, {channels}, 0.5f, 1.5f);
    blob(sc, {channels}, -0.2f, 0.2f);
  }
  LayerParameter& softmax(const std::string& bottom) { return layer("prob", "Softmax", {bottom}); }
};

// The matrix is allocated here and therefore continuous, so one pass over total() floats fills any
// number of dimensions. The same seed, shape and bounds give the same values.
cv::Mat random_blob(const std::vector<int>& shape, unsigned seed, float low = -1.0f, float high = 1.0f) {
  cv::Mat m(static_cast<int>(shape.size()), shape.data(), CV_32F);
  std::mt19937 rng(seed);
  std::uniform_real_distribution<float> value(low, high);
  std::generate(m.ptr<float>(), m.ptr<float>() + m.total(), [&] { return value(rng); });
  return m;
}

// The braces pick the vector's iterator-range constructor, since pointers cannot become int
// elements. The result lists each dimension, for instance {2, 3, 4, 5}.
std::vector<int> dims_of(const cv::Mat& m) { return {m.size.p, m.size.p + m.dims}; }

// One row over the same data, without a copy. It lets blobs of equal count but different
// dimensions be compared, such as the 1 x n row of engine native against a 4-D blob.
cv::Mat as_vector(const cv::Mat& m) { return m.reshape(1, 1); }

// max |a - b| / max |b|
double relative_difference(const cv::Mat& a, const cv::Mat& b) {
  // The floor keeps an all-zero reference from causing a division by zero; a nonzero difference
  // then becomes huge and fails. With a largest reference value of 4, an error of 2e-5 counts as
  // 5e-6. Both blobs must hold the same number of values, or cv::norm throws.
  const double scale = std::max(cv::norm(b, cv::NORM_INF), 1e-30);
  return cv::norm(as_vector(a), as_vector(b), cv::NORM_INF) / scale;
}

// Backend and target are pinned so that both importers run on the same implementation, and a
// difference comes from the imported model rather than from the device.
cv::dnn::Net on_cpu(cv::dnn::Net net) {
  net.setPreferableBackend(cv::dnn::DNN_BACKEND_OPENCV);
  net.setPreferableTarget(cv::dnn::DNN_TARGET_CPU);
  return net;
}

// A matrix stays empty when its engine did not run, and its difference then stays 0. A zero
// therefore means agreement only beside a filled matrix, which is why the printed figures add
// "(not run)".
struct run_result {
  cv::Mat caffe, onnx, ort, native;
  double onnx_vs_caffe = 0, ort_vs_caffe = 0, native_vs_caffe = 0;
};

// Writes the net, reads it back with our reader, converts it and runs all three engines on
// `input`; `output` is the blob compared.
struct converted {
  // The directory is a member because the files are needed after construction: opencv_caffe and
  // native read them again on each call.
  fixtures::temp_dir dir{"onnx_export"};
  std::string prototxt, caffemodel;
  cls_pred::caffe::onnx_export onnx;

  // The conversion starts from the files on disk and not from the net in memory, so writing and
  // reading are part of what each test covers.
  explicit converted(const NetParameter& net) {
    prototxt = (dir.path / "net.prototxt").string();
    caffemodel = (dir.path / "net.caffemodel").string();
    caffe_writer::write_net(net, prototxt, caffemodel);
    // The prototxt path is passed along to name the file in conversion errors.
    onnx = cls_pred::caffe::export_onnx(cls_pred::caffe::read_net(prototxt, caffemodel), prototxt);
  }

  cv::Mat opencv_caffe(const std::vector<fixtures::named_blob>& inputs, const std::string& output) const {
    auto net = on_cpu(cv::dnn::readNetFromCaffe(prototxt, caffemodel));
    for (const auto& in : inputs) net.setInput(in.blob, in.name);
    // The network is local to this call, and forward may return a header over memory the network
    // owns, so the clone gives the result storage of its own.
    return net.forward(output).clone();
  }
  cv::Mat opencv_onnx(const std::vector<fixtures::named_blob>& inputs, const std::string& output) const {
    // The model is parsed straight from the bytes in memory; no .onnx file is written.
    auto net = on_cpu(cv::dnn::readNetFromONNX(onnx.model.data(), onnx.model.size()));
    for (const auto& in : inputs) net.setInput(in.blob, in.name);
    return net.forward(output).clone();
  }
  cv::Mat onnx_runtime(const std::vector<fixtures::named_blob>& inputs, const std::string& output) const {
    return fixtures::run_onnx_runtime(onnx.model, inputs, {output}).at(0).blob;
  }  // Engine native, which plans for one image: empty unless the net has one input of one image.
  cv::Mat native(const std::vector<fixtures::named_blob>& inputs, const std::string& output) const {
    // Anything but a single 4-D input with batch size 1 yields an empty matrix, which
    // expect_engines_agree takes as not run. Nets such as caffenet here, with two images, or the
    // 2-D layer cases are thus compared without this engine.
    if (inputs.size() != 1 || inputs[0].blob.dims != 4 || inputs[0].blob.size[0] != 1) return {};
    const cv::Mat& x = inputs[0].blob;
    // The network is planned for the fixed input shape and for the one blob it has to deliver, so
    // a different output means a new network.
    const cls_pred::native::network net(cls_pred::caffe::read_net(prototxt, caffemodel),
                                        {1, x.size[1], x.size[2], x.size[3]}, output, prototxt);
    cls_pred::native::runner r(net.plan(1));
    const float* y = r.forward(x.ptr<float>());
    // The const_cast only satisfies cv::Mat's constructor; nothing writes through the pointer. The
    // clone detaches the values from the runner, which ends with this call. The result is a flat
    // row, so callers compare counts and not dimensions.
    return cv::Mat(1, static_cast<int>(r.output_size()), CV_32F, const_cast<float*>(y)).clone();
  }
};

// The three engines on one net: OpenCV's ONNX importer equals its Caffe importer within 1e-5
// (relative to the output's largest value) and so does ONNX Runtime within 1e-4.
// `reference` stands in for OpenCV's Caffe importer where that departs from Caffe.
using reference_fn = std::function<cv::Mat(const std::vector<fixtures::named_blob>&)>;
// OpenCV's Caffe importer on another net (a twin computing the same in layers it reads as Caffe does).
cv::Mat opencv_caffe_on(const NetParameter& net, const std::vector<fixtures::named_blob>& inputs, const std::string& output) {
  // The twin gets a directory apart from the one of the net under test, since both sets of files
  // are in use during one comparison.
  fixtures::temp_dir dir("onnx_export_twin");
  const std::string prototxt = (dir.path / "twin.prototxt").string(), caffemodel = (dir.path / "twin.caffemodel").string();
  caffe_writer::write_net(net, prototxt, caffemodel);
  auto cv_net = on_cpu(cv::dnn::readNetFromCaffe(prototxt, caffemodel));
  for (const auto& in : inputs) cv_net.setInput(in.blob, in.name);
  return cv_net.forward(output).clone();
}

// Engine native names its output as engine caffe does (a layer's own output first): `native_output`
// when that is not `output`.
run_result expect_engines_agree(const NetParameter& net, const std::vector<fixtures::named_blob>& inputs,
                                const std::string& output = "prob", const reference_fn& reference = {},
                                const std::string& native_output = {}) {
  run_result r;
  // An exception from writing, reading or converting leaves this function and fails the test at
  // once; the checks below are EXPECTs, so several disagreements can be reported from one run.
  converted c(net);
  EXPECT_NO_THROW(cls_pred::caffe::check_onnx(c.onnx.model, "converted"));
  // A reference takes the place of OpenCV's Caffe importer entirely: that importer is then not run
  // on `net` itself, and the tolerances below are measured against the reference.
  r.caffe = reference ? reference(inputs) : c.opencv_caffe(inputs, output);
  r.onnx = c.opencv_onnx(inputs, output);
  // Dimensions are compared and not just the count, so a reference has to return the blob in the
  // shape the ONNX importer gives, batch axis included.
  EXPECT_EQ(dims_of(r.onnx), dims_of(r.caffe));
  r.onnx_vs_caffe = relative_difference(r.onnx, r.caffe);
  EXPECT_LE(r.onnx_vs_caffe, 1e-5) << "OpenCV ONNX against OpenCV Caffe";
  const std::string missing = fixtures::onnx_runtime_missing();
  // An empty string means the runtime is available. Otherwise the text says what is missing, the
  // comparison is skipped and the test can still pass.
  if (missing.empty()) {
    r.ort = c.onnx_runtime(inputs, output);
    EXPECT_EQ(r.ort.total(), r.caffe.total());
    // The count was already checked with an EXPECT, which does not stop the test. The norm needs
    // equal counts, so this condition prevents an exception from hiding the reported mismatch.
    if (r.ort.total() == r.caffe.total()) {
      r.ort_vs_caffe = relative_difference(r.ort, r.caffe);
      EXPECT_LE(r.ort_vs_caffe, 1e-4) << "ONNX Runtime against OpenCV Caffe";
    }
  }
  // Native runs on the original net even when a twin supplies the reference, so it needs the name
  // that the original net knows.
  r.native = c.native(inputs, native_output.empty() ? output : native_output);
  if (!r.native.empty()) {
    EXPECT_EQ(r.native.total(), r.caffe.total());
    if (r.native.total() == r.caffe.total()) {
      r.native_vs_caffe = relative_difference(r.native, r.caffe);
      EXPECT_LE(r.native_vs_caffe, 1e-5) << "engine native against OpenCV Caffe";
    }
  }
  std::printf("[ figures  ] %s: max relative difference to %s: OpenCV ONNX %.3g, ONNX Runtime %.3g%s, native %.3g%s\n",
              net.name().c_str(), reference ? "the reference" : "OpenCV Caffe", r.onnx_vs_caffe, r.ort_vs_caffe,
              missing.empty() ? "" : " (not run)", r.native_vs_caffe, r.native.empty() ? " (not run)" : "");
  return r;
}

}  // namespace

namespace {

// The blob is named "data", the name the builder gives its input by default; setInput looks it up
// by that name.
std::vector<fixtures::named_blob> image_input(const std::vector<int>& shape, unsigned seed = 1) {
  return {{"data", random_blob(shape, seed)}};
}

// Top-1 of every sample, and the probabilities, agree between the engines.
void expect_same_classes(const run_result& r) {
  // The first dimension is taken as the number of samples, so this suits blobs of N x classes as
  // well as the N x classes x 1 x 1 that follow a global pooling.
  const int n = r.caffe.size[0];
  for (const cv::Mat* other : {&r.onnx, &r.ort, &r.native}) {
    // Engines that did not run left an empty matrix behind, which cannot be reshaped into samples.
    if (other->empty()) continue;
    for (int i = 0; i < n; ++i) {
      cv::Point a, b;
      // After the reshape each row is one sample, so the x of the maximum's position is the class
      // index. A 10 x 1 x 1 output becomes a row of ten in the same way.
      cv::minMaxLoc(r.caffe.reshape(1, n).row(i), nullptr, nullptr, nullptr, &a);
      cv::minMaxLoc(other->reshape(1, n).row(i), nullptr, nullptr, nullptr, &b);
      EXPECT_EQ(a, b) << "sample " << i;
    }
    // This bound is absolute, not relative to the largest value: the blobs are probabilities
    // between 0 and 1.
    EXPECT_LE(cv::norm(as_vector(*other), as_vector(r.caffe), cv::NORM_INF), 1e-4);
  }
}

TEST(onnx_export_families, caffenet) {
  builder b({2, 3, 39, 39});
  b.net.set_name("caffenet");
  // Sizes down to fc6: the 5x5 convolution with stride 2 gives (39 - 5) / 2 + 1 = 18, pool1 rounds
  // 7.5 up and gives 9, conv2 keeps 9 and pool2 gives (9 - 3) / 2 + 1 = 4. With 12 channels that
  // is the 12 * 4 * 4 of fc6.
  b.conv("conv1", "data", 3, 8, 5, 2);
  b.relu("conv1");
  b.pool("pool1", "conv1", true, 3, 2);
  auto& norm1 = b.layer("norm1", "LRN", {"pool1"});
  norm1.mutable_lrn_param()->set_local_size(5);
  norm1.mutable_lrn_param()->set_alpha(1e-2f);
  norm1.mutable_lrn_param()->set_beta(0.75f);
  // Two groups: each output channel sees 4 of the 8 inputs, so the weights are 12 x 4 x 3 x 3.
  b.conv("conv2", "norm1", 8, 12, 3, 1, 1, 2);
  b.relu("conv2");
  b.pool("pool2", "conv2", true, 3, 2);
  auto& norm2 = b.layer("norm2", "LRN", {"pool2"});
  norm2.mutable_lrn_param()->set_local_size(3);
  norm2.mutable_lrn_param()->set_alpha(1e-4f);  // set, as the published nets do: OpenCV's Caffe importer defaults it to 1e-4
  b.ip("fc6", "norm2", 12 * 4 * 4, 16);
  b.relu("fc6");
  // Dropout passes its values through at inference, and it works in place, so the blob it rewrites
  // stays the one that fc7 reads.
  b.layer("drop6", "Dropout", {"fc6"}, {"fc6"});
  b.ip("fc7", "fc6", 16, 16);
  b.relu("fc7");
  b.layer("drop7", "Dropout", {"fc7"}, {"fc7"});
  b.ip("fc8", "fc7", 16, 10);
  b.softmax("fc8");
  expect_same_classes(expect_engines_agree(b.net, image_input({2, 3, 39, 39})));
}

TEST(onnx_export_families, googlenet) {
  builder b({1, 3, 23, 23});
  b.net.set_name("googlenet");
  // The convolution rounds down: (23 + 2 - 3) / 2 + 1 = 12. The pooling after it rounds up, the
  // difference between the two layer types that this net depends on.
  b.conv("conv1", "data", 3, 8, 3, 2, 1);
  b.relu("conv1");
  b.pool("pool1", "conv1", true, 3, 2);  // 12 -> 6 with Caffe's ceil
  // inception: 1x1, 1x1 -> 3x3, 1x1 -> 5x5, 3x3 max pool -> 1x1, concatenated
  b.conv("i_1x1", "pool1", 8, 4, 1);
  b.relu("i_1x1");
  b.conv("i_3x3_reduce", "pool1", 8, 4, 1);
  b.relu("i_3x3_reduce");
  b.conv("i_3x3", "i_3x3_reduce", 4, 6, 3, 1, 1);
  b.relu("i_3x3");
  b.conv("i_5x5_reduce", "pool1", 8, 2, 1);
  b.relu("i_5x5_reduce");
  // Padding 2 for the 5x5 kernel, like padding 1 for the 3x3 convolution and the pooling branch,
  // keeps 6 x 6, without which the branches could not be concatenated.
  b.conv("i_5x5", "i_5x5_reduce", 2, 3, 5, 1, 2);
  b.relu("i_5x5");
  b.pool("i_pool", "pool1", true, 3, 1, 1);
  b.conv("i_pool_proj", "i_pool", 8, 3, 1);
  b.relu("i_pool_proj");
  // Channels are stacked in the order of the bottoms: 4 + 6 + 3 + 3 = 16, the channel count that
  // loss3 is sized for.
  b.layer("i_output", "Concat", {"i_1x1", "i_3x3", "i_5x5", "i_pool_proj"});
  // AVE with padding: the border windows divide by what lies inside the padded input
  b.pool("ave_pad", "i_output", false, 3, 2, 1);  // 6 -> 4, the last window over the padding
  // The padded average before it gives ceil((6 + 2 - 3) / 2) + 1 = 4. Its last window starts at 3
  // * 2 - 1 = 5 and is cut at 7, so in the corner one real cell is divided by 2 * 2 = 4, not by 9.
  b.pool("pool5", "ave_pad", false, 3, 1);       // 4 -> 2
  b.layer("drop", "Dropout", {"pool5"}, {"pool5"});
  b.ip("loss3", "pool5", 16 * 2 * 2, 10);
  b.softmax("loss3");
  expect_same_classes(expect_engines_agree(b.net, image_input({1, 3, 23, 23})));
}

TEST(onnx_export_families, vgg) {
  builder b({1, 3, 16, 16});
  b.net.set_name("vgg");
  b.conv("conv1_1", "data", 3, 8, 3, 1, 1);
  b.relu("conv1_1");
  b.conv("conv1_2", "conv1_1", 8, 8, 3, 1, 1);
  b.relu("conv1_2");
  // With a 2x2 window and stride 2 an even size divides exactly, 16 to 8 and later 8 to 4, so
  // rounding up or down makes no difference here.
  b.pool("pool1", "conv1_2", true, 2, 2);
  b.conv("conv2_1", "pool1", 8, 16, 3, 1, 1);
  b.relu("conv2_1");
  b.conv("conv2_2", "conv2_1", 16, 16, 3, 1, 1);
  b.relu("conv2_2");
  b.pool("pool2", "conv2_2", true, 2, 2);
  b.ip("fc6", "pool2", 16 * 4 * 4, 32);
  b.relu("fc6");
  b.layer("drop6", "Dropout", {"fc6"}, {"fc6"});
  b.ip("fc7", "fc6", 32, 10);
  b.softmax("fc7");
  expect_same_classes(expect_engines_agree(b.net, image_input({1, 3, 16, 16})));
}

TEST(onnx_export_families, resnet) {
  builder b({1, 3, 15, 15});
  b.net.set_name("resnet");
  b.conv("conv1", "data", 3, 8, 3, 2, 1);
  // The factor varies from block to block (999.98, 0.5, 1 and the default 0.75), so a converter
  // that forgot to divide by it would fail even though some nets store 1.
  b.batch_norm_scale("conv1", 8, 999.98f);
  b.relu("conv1");
  b.pool("pool1", "conv1", true, 3, 2);  // 8 -> 4 (ceil)
  // a residual block: two 3x3 convolutions beside the identity
  b.conv("res2a_branch2a", "pool1", 8, 8, 3, 1, 1);
  b.batch_norm_scale("res2a_branch2a", 8, 0.5f);
  b.relu("res2a_branch2a");
  b.conv("res2a_branch2b", "res2a_branch2a", 8, 8, 3, 1, 1);
  b.batch_norm_scale("res2a_branch2b", 8, 1.0f);
  // pool1 is read twice, by the first convolution of the branch and by this sum. The in-place
  // layers between them rewrite the branch's blobs and leave pool1 as it was. With no operation
  // set, Eltwise adds.
  b.layer("res2a", "Eltwise", {"pool1", "res2a_branch2b"});
  b.relu("res2a");
  // a projection block
  b.conv("res3a_branch1", "res2a", 8, 12, 1, 2);
  b.batch_norm_scale("res3a_branch1", 12);
  // Both branches must end at the same size. The 1x1 convolution with stride 2 gives (4 - 1) / 2 +
  // 1 = 2 and this one (4 + 2 - 3) / 2 + 1 = 2, both rounded down.
  b.conv("res3a_branch2a", "res2a", 8, 12, 3, 2, 1);
  b.batch_norm_scale("res3a_branch2a", 12);
  b.layer("res3a", "Eltwise", {"res3a_branch1", "res3a_branch2a"});
  b.relu("res3a");
  b.global_pool("pool5", "res3a");
  b.ip("fc10", "pool5", 12, 10);
  b.softmax("fc10");
  expect_same_classes(expect_engines_agree(b.net, image_input({1, 3, 15, 15})));
}

TEST(onnx_export_families, mobilenet) {
  builder b({1, 3, 17, 17});
  b.net.set_name("mobilenet");
  b.conv("conv1", "data", 3, 8, 3, 2, 1);
  b.batch_norm_scale("conv1", 8);
  b.relu("conv1");
  // As many groups as channels: each filter sees a single channel and the weights are 8 x 1 x 3 x
  // 3.
  b.conv("conv2_1/dw", "conv1", 8, 8, 3, 1, 1, 8);  // depthwise
  b.batch_norm_scale("conv2_1/dw", 8);
  b.relu("conv2_1/dw");
  b.conv("conv2_1/sep", "conv2_1/dw", 8, 16, 1);
  b.batch_norm_scale("conv2_1/sep", 16);
  b.relu("conv2_1/sep");
  b.conv("conv2_2/dw", "conv2_1/sep", 16, 16, 3, 2, 1, 16);
  b.batch_norm_scale("conv2_2/dw", 16);
  b.relu("conv2_2/dw");
  b.global_pool("pool6", "conv2_2/dw");
  // A 1x1 convolution on the 16 x 1 x 1 blob acts as the fully connected layer. Its output is
  // still 4-D, so Flatten turns it into N x 10 before the softmax.
  b.conv("fc7", "pool6", 16, 10, 1);
  b.layer("flat", "Flatten", {"fc7"});
  b.softmax("flat");
  expect_same_classes(expect_engines_agree(b.net, image_input({1, 3, 17, 17})));
}

TEST(onnx_export_families, nin) {
  builder b({1, 3, 20, 20});
  b.net.set_name("nin");
  // (20 - 5) / 2 is 7.5, which a convolution rounds down: 8 x 8 results. Rounding up here as a
  // pooling does would give 9.
  b.conv("conv1", "data", 3, 8, 5, 2);
  b.relu("conv1");
  b.conv("cccp1", "conv1", 8, 8, 1);
  b.relu("cccp1");
  b.pool("pool1", "cccp1", true, 3, 2);  // 8 -> 4 (ceil)
  b.conv("conv4", "pool1", 8, 10, 3, 1, 1);
  b.relu("conv4");
  b.global_pool("pool4", "conv4");
  b.softmax("pool4");  // over the channels of a 10 x 1 x 1 blob
  expect_same_classes(expect_engines_agree(b.net, image_input({1, 3, 20, 20})));
}

TEST(onnx_export_families, squeezenet_1_1) {
  builder b({1, 3, 27, 27});
  b.net.set_name("squeezenet_1_1");
  b.conv("conv1", "data", 3, 8, 3, 2);
  b.relu("conv1");
  b.pool("pool1", "conv1", true, 3, 2);  // 13 -> 6
  // `expand` counts the channels of one of the two expand branches, so the module's output has
  // twice as many: fire2 with 8 gives 16, which is the `in` of fire3.
  auto fire = [&](const std::string& name, const std::string& bottom, long in, long squeeze, long expand) {
    b.conv(name + "/squeeze1x1", bottom, in, squeeze, 1);
    b.relu(name + "/squeeze1x1");
    b.conv(name + "/expand1x1", name + "/squeeze1x1", squeeze, expand, 1);
    b.relu(name + "/expand1x1");
    // Both expand branches read the squeezed blob after its in-place ReLU. Padding 1 keeps the 3x3
    // branch as large as the 1x1 branch for the Concat.
    b.conv(name + "/expand3x3", name + "/squeeze1x1", squeeze, expand, 3, 1, 1);
    b.relu(name + "/expand3x3");
    b.layer(name + "/concat", "Concat", {name + "/expand1x1", name + "/expand3x3"});
  };
  fire("fire2", "pool1", 8, 4, 8);
  fire("fire3", "fire2/concat", 16, 4, 8);
  b.pool("pool3", "fire3/concat", true, 3, 2);  // 6 -> 3 (ceil)
  fire("fire4", "pool3", 16, 4, 8);
  b.layer("drop9", "Dropout", {"fire4/concat"}, {"fire4/concat"});
  b.conv("conv10", "fire4/concat", 16, 10, 1);
  b.relu("conv10");
  b.global_pool("pool10", "conv10");
  b.softmax("pool10");
  expect_same_classes(expect_engines_agree(b.net, image_input({1, 3, 27, 27})));
}

}  // namespace

namespace {

// One row of the layer table: a net built after the declared input, the bounds of its random
// values and, where needed, another source for the expected result.
struct layer_case {
  const char* name;
  std::vector<int> input;  // N x C x H x W unless said
  std::function<void(builder&)> build;  // ends in the blob "out"
  // The bounds keep the input inside the layer's domain and on its interesting part: the plain Log
  // needs positive values, for example, so its case uses 0.05 to 3.
  float low = -1.0f, high = 1.0f;
  // Where OpenCV's Caffe importer departs from Caffe: the same net made of layers it reads as
  // Caffe does, and the layer whose output OpenCV gives for "out".
  std::function<void(NetParameter&)> twin = {};
  // The layer name asked of OpenCV's Caffe importer. If it is not "out", the test runs that
  // importer through the reference path even without a twin.
  const char* caffe_output = "out";
};

// Returns the first layer of that name for editing in place. A missing name throws, so a misspelt
// twin fails loudly instead of leaving the net unchanged.
LayerParameter& layer_named(NetParameter& net, const std::string& name) {
  for (auto& l : *net.mutable_layer())
    if (l.name() == name) return l;
  throw std::runtime_error("no layer " + name);
}

using pp = cls_pred::caffe_pb::PoolingParameter;
using ep = cls_pred::caffe_pb::EltwiseParameter;

// The table is a function-local static, built on the first call and alive until the program ends.
// A builder must leave its result in "out"; a twin receives a copy of the finished net and changes
// that.
const std::vector<layer_case>& layer_cases() {
  static const std::vector<layer_case> cases = {
      {"relu", {1, 3, 4, 5}, [](builder& b) { b.layer("out", "ReLU", {"data"}); }},
      {"relu_negative_slope", {1, 3, 4, 5},
       [](builder& b) { b.layer("out", "ReLU", {"data"}).mutable_relu_param()->set_negative_slope(0.1f); }},
      {"prelu", {2, 3, 4, 5}, [](builder& b) { b.blob(b.layer("out", "PReLU", {"data"}), {3}, 0.05f, 0.5f); }},
      {"prelu_channel_shared", {1, 3, 4, 5},
       [](builder& b) {
         auto& l = b.layer("out", "PReLU", {"data"});
         // With a shared slope the layer holds one value for all channels instead of one per
         // channel, hence the blob of shape {1}.
         l.mutable_prelu_param()->set_channel_shared(true);
         b.blob(l, {1}, 0.2f, 0.3f);
       }},
      {"prelu_2d", {2, 6}, [](builder& b) { b.blob(b.layer("out", "PReLU", {"data"}), {6}, 0.05f, 0.5f); }},
      {"elu", {1, 3, 4, 5}, [](builder& b) { b.layer("out", "ELU", {"data"}).mutable_elu_param()->set_alpha(0.5f); }},
      {"sigmoid", {1, 3, 4, 5}, [](builder& b) { b.layer("out", "Sigmoid", {"data"}); }, -4.0f, 4.0f},
      {"tanh", {1, 3, 4, 5}, [](builder& b) { b.layer("out", "TanH", {"data"}); }, -3.0f, 3.0f},
      {"absval", {1, 3, 4, 5}, [](builder& b) { b.layer("out", "AbsVal", {"data"}); }},
      {"bnll", {1, 3, 4, 5}, [](builder& b) { b.layer("out", "BNLL", {"data"}); }, -5.0f, 5.0f},
      {"power", {1, 3, 4, 5},
       [](builder& b) {
         auto* p = b.layer("out", "Power", {"data"}).mutable_power_param();
         // Power computes (shift + scale * x) ^ power. Here that is (1 + 0.5x)^2, whose base stays
         // between 0.5 and 1.5 for the default input range.
         p->set_power(2.0f), p->set_scale(0.5f), p->set_shift(1.0f);
       }},
      {"power_scale_only", {1, 3, 4, 5},
       [](builder& b) { b.layer("out", "Power", {"data"}).mutable_power_param()->set_scale(-3.0f); }},
      {"power_fractional", {1, 3, 4, 5},
       [](builder& b) { b.layer("out", "Power", {"data"}).mutable_power_param()->set_power(0.5f); }, 0.1f, 2.0f},
      {"exp", {1, 3, 4, 5}, [](builder& b) { b.layer("out", "Exp", {"data"}); }},
      {"exp_base_scale_shift", {1, 3, 4, 5},
       [](builder& b) {
         auto* p = b.layer("out", "Exp", {"data"}).mutable_exp_param();
         // Exp computes base ^ (shift + scale * x), here 2 ^ (0.25 + 0.5x), so the shift belongs
         // in the exponent and is not added to the result.
         p->set_base(2.0f), p->set_scale(0.5f), p->set_shift(0.25f);
       }},
      {"log", {1, 3, 4, 5}, [](builder& b) { b.layer("out", "Log", {"data"}); }, 0.05f, 3.0f},
      {"log_base_scale_shift", {1, 3, 4, 5},
       [](builder& b) {
         auto* p = b.layer("out", "Log", {"data"}).mutable_log_param();
         // The argument of the logarithm is 1.5 + 0.5x, between 1 and 2 for inputs from -1 to 1,
         // so it stays positive although the input does not.
         p->set_base(10.0f), p->set_scale(0.5f), p->set_shift(1.5f);
       },
       -1.0f, 1.0f,
       [](NetParameter& net) {  // OpenCV's Log takes no base, scale or shift
         // The last layer is the Log named "out"; removing it frees that name for the chain of
         // three layers that replaces it.
         net.mutable_layer()->RemoveLast();
         auto* p = add_layer(net, "affine", "Power", {"data"}, {"affine"}).mutable_power_param();
         p->set_scale(0.5f), p->set_shift(1.5f);
         add_layer(net, "ln", "Log", {"affine"}, {"ln"});
         // Dividing the natural logarithm by ln 10 changes its base. For x = 1 the chain gives ln
         // 2 / ln 10 = 0.6931 / 2.3026 = 0.301, which is log10(2).
         add_layer(net, "out", "Power", {"ln"}, {"out"}).mutable_power_param()->set_scale(1.0f / std::log(10.0f));
       }},
      {"convolution_dilation_no_bias", {1, 3, 9, 9},
       [](builder& b) {
         auto& l = b.conv("out", "data", 3, 4, 3, 2, 1);
         // Dilation 2 spreads the 3x3 kernel over 5 cells, so the output side is (9 + 2 - 5) / 2 +
         // 1 = 4.
         l.mutable_convolution_param()->add_dilation(2);
         l.mutable_convolution_param()->set_bias_term(false);
         // The helper always adds a bias blob. With bias_term off the layer takes weights alone,
         // so the second blob has to go.
         l.mutable_blobs()->RemoveLast();
       }},
      {"convolution_h_w", {1, 2, 9, 8},
       [](builder& b) {
         auto& l = b.layer("out", "Convolution", {"data"});
         auto* p = l.mutable_convolution_param();
         // Height and width get different kernels, strides and pads, so swapping the axes anywhere
         // changes the result: the output is (9 + 2 - 3) / 2 + 1 = 5 high and 8 - 2 + 1 = 7 wide.
         p->set_num_output(4), p->set_kernel_h(3), p->set_kernel_w(2), p->set_stride_h(2), p->set_stride_w(1);
         p->set_pad_h(1), p->set_pad_w(0);
         b.blob(l, {4, 2, 3, 2});
         b.blob(l, {4});
       }},
      {"deconvolution", {1, 4, 5, 5},
       [](builder& b) {
         auto& l = b.layer("out", "Deconvolution", {"data"});
         auto* p = l.mutable_convolution_param();
         p->set_num_output(6), p->add_kernel_size(3), p->add_stride(2), p->add_pad(1), p->set_group(2);
         // The weights of a deconvolution start with the input channels: 4 inputs, then 6 / 2 = 3
         // outputs per group, the reverse of a convolution. The output side is 2 * (5 - 1) + 3 - 2
         // * 1 = 9.
         b.blob(l, {4, 3, 3, 3});
         b.blob(l, {6});
       }},
      {"inner_product_transpose", {2, 3, 2, 2},
       [](builder& b) {
         auto& l = b.layer("out", "InnerProduct", {"data"});
         l.mutable_inner_product_param()->set_num_output(5);
         l.mutable_inner_product_param()->set_transpose(true);
         // One sample flattens to 3 * 2 * 2 = 12 values. Transposed weights are stored as inputs x
         // outputs, so 12 x 5 in place of the usual 5 x 12.
         b.blob(l, {12, 5});
         b.blob(l, {5});
       },
       -1.0f, 1.0f,
       [](NetParameter& net) {  // OpenCV reads the weights as 5 x 12 whatever `transpose` says
         auto& l = layer_named(net, "out");
         l.mutable_inner_product_param()->set_transpose(false);
         auto* w = l.mutable_blobs(0);
         // A copy is needed because the loop writes into the same field it rearranges; reading
         // from it directly would pick up values already overwritten.
         const std::vector<float> stored(w->data().begin(), w->data().end());
         // The value at row r, column c of the 12 x 5 matrix moves to row c, column r of a 5 x 12
         // one. For r = 1 and c = 2, element 7 goes to position 2 * 12 + 1 = 25.
         for (int r = 0; r < 12; ++r)
           for (int c = 0; c < 5; ++c) w->set_data(c * 12 + r, stored[r * 5 + c]);
         // The declared shape must turn together with the data. The count of 60 is the same either
         // way, so a forgotten swap would not show as a wrong number of values.
         w->mutable_shape()->set_dim(0, 5), w->mutable_shape()->set_dim(1, 12);
       }},
      {"inner_product_axis_2", {1, 3, 4, 5},
       [](builder& b) {
         auto& l = b.layer("out", "InnerProduct", {"data"});
         l.mutable_inner_product_param()->set_num_output(6);
         // Flattening starts at axis 2, so each of the 3 channels is a row of 4 * 5 = 20 inputs
         // with the same weights, and the output is 1 x 3 x 6.
         l.mutable_inner_product_param()->set_axis(2);
         l.mutable_inner_product_param()->set_bias_term(false);
         b.blob(l, {6, 20});
       }},
      {"lrn_across_channels", {1, 7, 3, 3},
       [](builder& b) {
         auto* p = b.layer("out", "LRN", {"data"}).mutable_lrn_param();
         // Seven channels against a window of five give both complete windows in the middle and
         // ones cut off at the first and last channels.
         p->set_local_size(5), p->set_alpha(0.5f), p->set_beta(0.75f);
       }},
      {"lrn_within_channel", {1, 3, 6, 7},
       [](builder& b) {
         auto* p = b.layer("out", "LRN", {"data"}).mutable_lrn_param();
         // The window is now a 3x3 area inside one channel. Height 6 and width 7 differ, so mixing
         // up the axes would show.
         p->set_norm_region(cls_pred::caffe_pb::LRNParameter::WITHIN_CHANNEL);
         p->set_local_size(3), p->set_alpha(2.0f), p->set_beta(0.75f);
       },
       -2.0f, 2.0f},
      {"batch_norm_factor_0", {1, 3, 4, 4},
       [](builder& b) {
         auto& l = b.layer("out", "BatchNorm", {"data"});
         // The equal bounds of the third blob fix the factor at 0, for which Caffe takes mean and
         // variance as zero instead of dividing by it.
         b.blob(l, {3}), b.blob(l, {3}, 0.5f, 1.0f), b.blob(l, {1}, 0.0f, 0.0f);
         // With zero statistics eps alone is left under the root: the output is x / sqrt(0.01) =
         // 10x, which checks both the zero rule and that eps is carried over.
         l.mutable_batch_norm_param()->set_eps(0.01f);
       }},
      {"batch_norm_2d", {2, 5},
       [](builder& b) {
         auto& l = b.layer("out", "BatchNorm", {"data"});
         // Without spatial axes the 5 columns are the channels. The factor 2 halves the stored
         // mean and variance.
         b.blob(l, {5}), b.blob(l, {5}, 0.5f, 1.0f), b.blob(l, {1}, 2.0f, 2.0f);
       }},
      {"scale_axis_num_axes", {1, 3, 4, 5},
       [](builder& b) {
         auto& l = b.layer("out", "Scale", {"data"});
         // Starting at the default axis 1, two axes are covered: one factor for each channel and
         // row, repeated along the width of 5.
         l.mutable_scale_param()->set_num_axes(2);
         b.blob(l, {3, 4});
       }},
      {"scale_scalar_with_bias", {1, 3, 4, 5},
       [](builder& b) {
         auto& l = b.layer("out", "Scale", {"data"});
         // Zero axes means a single factor, and with the term a single shift, for the whole blob.
         l.mutable_scale_param()->set_num_axes(0);
         l.mutable_scale_param()->set_bias_term(true);
         b.blob(l, {1}), b.blob(l, {1});
       },
       -1.0f, 1.0f,
       [](NetParameter& net) {  // OpenCV's Scale takes no single factor
         auto& l = layer_named(net, "out");
         // The two values must be read before Clear, which wipes the blobs along with the name,
         // type, bottom and top that are set again below.
         const float scale = l.blobs(0).data(0), shift = l.blobs(1).data(0);
         l.Clear();
         l.set_name("out"), l.set_type("Power"), l.add_bottom("data"), l.add_top("out");
         l.mutable_power_param()->set_scale(scale), l.mutable_power_param()->set_shift(shift);
       }},
      {"scale_two_bottoms", {1, 3, 4, 5},
       [](builder& b) {
         b.layer("gate", "Sigmoid", {"data"});
         // No weights are stored: the factors are the second bottom, here of the same shape as the
         // first, so the layer is a product element by element.
         b.layer("out", "Scale", {"data", "gate"}).mutable_scale_param()->set_axis(0);
       },
       -1.0f, 1.0f,
       [](NetParameter& net) {  // OpenCV's Scale departs here too: an Eltwise product is the same
         auto& l = layer_named(net, "out");
         l.set_type("Eltwise");
         l.clear_scale_param();
         l.mutable_eltwise_param()->set_operation(ep::PROD);
       }},
      {"scale_two_bottoms_channels", {2, 3, 4, 5},
       [](builder& b) {
         // Pooling and Flatten give one factor per sample and channel, 2 x 3. From axis 0 they
         // cover batch and channels and repeat over height and width.
         b.global_pool("gap", "data");
         b.layer("flat", "Flatten", {"gap"});
         b.layer("out", "Scale", {"data", "flat"}).mutable_scale_param()->set_axis(0);
       },
       -1.0f, 1.0f,
       [](NetParameter& net) {  // OpenCV mixes up a second bottom that spans N x C: the same by channels
         // Removes the Scale and keeps "gap" and "flat", whose outputs the slices below take
         // apart. Each sample is then scaled on its own.
         net.mutable_layer()->RemoveLast();
         add_layer(net, "split", "Slice", {"data"}, {"d0", "d1"}).mutable_slice_param()->set_axis(0);
         add_layer(net, "fsplit", "Slice", {"flat"}, {"f0", "f1"}).mutable_slice_param()->set_axis(0);
         for (const char* i : {"0", "1"}) {
           auto* r = add_layer(net, std::string("r") + i, "Reshape", {std::string("f") + i}, {std::string("g") + i})
                         .mutable_reshape_param()->mutable_shape();
           // Dropping the batch axis turns the 1 x 3 factors into 3 values, which line up with the
           // channels at Scale's default axis 1.
           r->add_dim(3);
           add_layer(net, std::string("s") + i, "Scale", {std::string("d") + i, std::string("g") + i},
                     {std::string("o") + i});
         }
         // Joining along the batch in the order o0, o1 puts the samples back in their places and
         // restores 2 x 3 x 4 x 5.
         add_layer(net, "out", "Concat", {"o0", "o1"}, {"out"}).mutable_concat_param()->set_axis(0);
       }},
      {"bias", {1, 3, 4, 5}, [](builder& b) { b.blob(b.layer("out", "Bias", {"data"}), {3}); }, -1.0f, 1.0f,
       [](NetParameter& net) {  // OpenCV has no Bias layer: a Scale by ones with its term
         auto& l = layer_named(net, "out");
         l.set_type("Scale");
         l.mutable_scale_param()->set_bias_term(true);
         // The bias is copied by value, since the blobs are cleared next. Scale expects the
         // factors first and the term second, so the ones go in before the copy is added back.
         auto bias = l.blobs(0);
         l.clear_blobs();
         auto* ones = l.add_blobs();
         ones->mutable_shape()->add_dim(3);
         for (int i = 0; i < 3; ++i) ones->add_data(1.0f);
         *l.add_blobs() = bias;
       }},
      {"bias_two_bottoms", {1, 3, 4, 5},
       [](builder& b) {
         b.layer("t", "TanH", {"data"});
         b.layer("out", "Bias", {"data", "t"}).mutable_bias_param()->set_axis(0);
       },
       -1.0f, 1.0f,
       [](NetParameter& net) {
         // Eltwise sums its bottoms when no operation is set, and both have the same shape, which
         // makes it equal to adding the second bottom as a bias.
         layer_named(net, "out").set_type("Eltwise");
         layer_named(net, "out").clear_bias_param();
       }},
      {"lrn_k_default_alpha", {1, 7, 3, 3},
       [](builder& b) {
         auto* p = b.layer("out", "LRN", {"data"}).mutable_lrn_param();
         p->set_local_size(3), p->set_k(2.0f);
       },
       -2.0f, 2.0f,
       [](NetParameter& net) {  // OpenCV takes k as 1 and alpha as 1e-4 unless set: x / (2 + s)^b = 2^-b x / (1 + s/2)^b
         auto* p = layer_named(net, "out").mutable_lrn_param();
         // Clearing k returns it to 1. Caffe's default alpha is 1, and dividing the bracket by k =
         // 2 halves it, hence 0.5.
         p->clear_k(), p->set_alpha(0.5f);
         // The layer keeps the name "out" but now writes "lrn", so that the Power after it can
         // produce "out". This is why the reference is taken from the layer "scale": by the name
         // "out" OpenCV would give the value before the factor 2^-0.75, about 0.595.
         layer_named(net, "out").set_top(0, "lrn");
         add_layer(net, "scale", "Power", {"lrn"}, {"out"}).mutable_power_param()->set_scale(std::pow(2.0f, -0.75f));
       },
       "scale"},
      {"eltwise_sum_coeff", {1, 3, 4, 5},
       [](builder& b) {
         b.layer("a", "TanH", {"data"});
         auto* p = b.layer("out", "Eltwise", {"data", "a"}).mutable_eltwise_param();
         // The coefficients apply to the bottoms in order: the result is 0.5x - 2 tanh(x).
         p->add_coeff(0.5f), p->add_coeff(-2.0f);
       }},
      {"eltwise_prod_max", {1, 3, 4, 5},
       [](builder& b) {
         b.layer("a", "TanH", {"data"});
         b.layer("c", "Sigmoid", {"data"});
         // Three bottoms in both this layer and the next, so an operation that handles just two
         // inputs at a time has to be chained.
         b.layer("p", "Eltwise", {"data", "a", "c"}).mutable_eltwise_param()->set_operation(ep::PROD);
         b.layer("out", "Eltwise", {"p", "a", "c"}).mutable_eltwise_param()->set_operation(ep::MAX);
       }},
      {"slice_concat", {1, 6, 4, 5},
       [](builder& b) {
         auto& s = b.layer("slice", "Slice", {"data"}, {"s1", "s2", "s3"});
         // Two points on 6 channels cut pieces of 1, 3 and 2 channels. The Concat takes them in
         // another order, so a swapped piece or a wrong boundary shows.
         s.mutable_slice_param()->add_slice_point(1), s.mutable_slice_param()->add_slice_point(4);
         b.layer("s2t", "TanH", {"s2"});
         b.layer("out", "Concat", {"s3", "s1", "s2t"});
       }},
      {"slice_equal_axis_2_concat_axis_3", {1, 2, 4, 6},
       [](builder& b) {
         // Without slice points the axis is divided evenly among the tops: 4 rows become 2 and 2,
         // and joining along the width gives 1 x 2 x 2 x 12.
         b.layer("slice", "Slice", {"data"}, {"s1", "s2"}).mutable_slice_param()->set_axis(2);
         b.layer("out", "Concat", {"s2", "s1"}).mutable_concat_param()->set_axis(3);
       }},
      {"split", {1, 3, 4, 5},
       [](builder& b) {
         b.layer("split", "Split", {"data"}, {"d1", "d2"});
         b.layer("t", "TanH", {"d1"});
         // Both copies are used, one through TanH and one directly, so the result is tanh(x) + x.
         b.layer("out", "Eltwise", {"t", "d2"});
       }},
      {"flatten_axis_end_axis", {1, 3, 4, 5},
       [](builder& b) {
         auto* p = b.layer("flat", "Flatten", {"data"}).mutable_flatten_param();
         // Axes 2 to 3 inclusive are merged, giving 1 x 3 x 20; the softmax over axis 2 makes a
         // wrong grouping visible in the values.
         p->set_axis(2), p->set_end_axis(3);
         b.layer("out", "Softmax", {"flat"}).mutable_softmax_param()->set_axis(2);
       }},
      {"reshape_0_and_minus_1", {2, 3, 4, 5},
       [](builder& b) {
         auto* s = b.layer("r", "Reshape", {"data"}).mutable_reshape_param()->mutable_shape();
         // 0 keeps the input's dimension at that place, 2, and -1 is worked out from the rest: 120
         // values / (2 * 10) = 6, so the shape is 2 x 6 x 10.
         s->add_dim(0), s->add_dim(-1), s->add_dim(10);
         b.layer("out", "Softmax", {"r"}).mutable_softmax_param()->set_axis(1);
       }},
      {"reshape_axis_num_axes", {1, 6, 4, 5},
       [](builder& b) {
         auto* p = b.layer("r", "Reshape", {"data"}).mutable_reshape_param();
         // Just axis 1 is replaced: its 6 channels become 2 x 3 and the other axes stay, giving 1
         // x 2 x 3 x 4 x 5. The softmax runs over the new axis of 3.
         p->set_axis(1), p->set_num_axes(1);
         p->mutable_shape()->add_dim(2), p->mutable_shape()->add_dim(-1);
         b.layer("out", "Softmax", {"r"}).mutable_softmax_param()->set_axis(2);
       }},
      {"softmax_axis_2", {1, 3, 4, 5},
       [](builder& b) { b.layer("out", "Softmax", {"data"}).mutable_softmax_param()->set_axis(2); }},
      {"in_place_chain", {1, 3, 4, 5},
       [](builder& b) {
         b.layer("out", "TanH", {"data"});
         b.layer("relu", "ReLU", {"out"}, {"out"});
         // Three layers write the blob "out" in turn, and the graph output of that name must be
         // the last value, 3 * max(0, tanh(x)).
         b.layer("scale", "Power", {"out"}, {"out"}).mutable_power_param()->set_scale(3.0f);
       },
       -1.0f, 1.0f, {}, "scale"},  // OpenCV names the blob's last value by its layer
  };
  return cases;
}

class onnx_export_layers : public ::testing::TestWithParam<layer_case> {};

TEST_P(onnx_export_layers, engines_agree) {
  const auto& c = GetParam();
  builder b(std::vector<long>(c.input.begin(), c.input.end()));
  b.net.set_name(c.name);
  c.build(b);
  reference_fn reference;
  if (c.twin || std::string(c.caffe_output) != "out") {
    // The copy is made after the net is built, so the twin starts from the very same random
    // weights.
    NetParameter twin = b.net;
    if (c.twin) c.twin(twin);
    // The twin is captured by value because it is local to this block while the lambda is called
    // later. The case can be held by reference, as the parameter outlives the test body.
    reference = [twin, &c](const auto& inputs) { return opencv_caffe_on(twin, inputs, c.caffe_output); };
  }
  // With a twin, native still runs the original net and is asked for "out"; the twin's layer names
  // mean nothing to it. Without one, both engines take the same layer name.
  expect_engines_agree(b.net, {{"data", random_blob(c.input, 3, c.low, c.high)}}, "out", reference,
                       c.twin ? "out" : c.caffe_output);
}

INSTANTIATE_TEST_SUITE_P(each, onnx_export_layers, ::testing::ValuesIn(layer_cases()), fixtures::by_name);

// Pooling where Caffe's geometry matters: ceil rounding, the last window starting inside the
// padded input, the AVE divisor at the border; odd and even sizes, pads and strides.
struct pool_case {
  int h, w, kernel_h, kernel_w, stride_h, stride_w, pad_h, pad_w;
  // False stands for Caffe's default of rounding the number of windows up.
  bool floor = false;
};

/// "7x7_k3x3_s2x2_p0x0": input, kernel, stride and pad, then "_floor" for that rounding.
std::string geometry_name(const pool_case& c) {
  // The name uses letters, digits and underscores only, as GoogleTest requires of parameter names,
  // and contains each field so that different geometries cannot collide.
  return std::to_string(c.h) + "x" + std::to_string(c.w) + "_k" + std::to_string(c.kernel_h) + "x" +
         std::to_string(c.kernel_w) + "_s" + std::to_string(c.stride_h) + "x" + std::to_string(c.stride_w) + "_p" +
         std::to_string(c.pad_h) + "x" + std::to_string(c.pad_w) + (c.floor ? "_floor" : "");
}

std::string fmt_case(const pool_case& c, pp::PoolMethod method) {
  return (method == pp::MAX ? "max_" : "ave_") + geometry_name(c);
}

// Caffe's pooling written out: windows from -pad in steps of stride, clipped to the input padded by
// `pad` for AVE's divisor and to the input for the values.
cv::Mat caffe_pooling(const cv::Mat& x, const pool_case& c, bool max) {
  const int n = x.size[0], channels = x.size[1], h = x.size[2], w = x.size[3];
  // The number of windows comes from caffe_pool_axis; the divisors and values are worked out below
  // independently of any engine. The last argument asks for rounding up.
  const auto oh = cls_pred::caffe::caffe_pool_axis(h, c.kernel_h, c.stride_h, c.pad_h, !c.floor).out;
  const auto ow = cls_pred::caffe::caffe_pool_axis(w, c.kernel_w, c.stride_w, c.pad_w, !c.floor).out;
  const std::vector<int> shape = {n, channels, static_cast<int>(oh), static_cast<int>(ow)};
  cv::Mat y(4, shape.data(), CV_32F);
  float* out = y.ptr<float>();
  for (int i = 0; i < n * channels; ++i) {
    // Batch and channels are walked as one run of h x w planes, which requires continuous data in
    // N x C x H x W order.
    const float* plane = x.ptr<float>() + static_cast<std::ptrdiff_t>(i) * h * w;
    for (int r = 0; r < oh; ++r)
      for (int q = 0; q < ow; ++q) {
        int h0 = r * c.stride_h - c.pad_h, w0 = q * c.stride_w - c.pad_w;
        int h1 = std::min(h0 + c.kernel_h, h + c.pad_h), w1 = std::min(w0 + c.kernel_w, w + c.pad_w);
        // The divisor must be taken here, after clipping to the padded input and before clipping
        // to the real one. For 5x5 with kernel 2, stride 2 and pad 1, the first window runs from
        // -1 to 1: it divides by 4 though it holds one real cell. For 8x8 with kernel 3, stride 2
        // and no pad, the last window is cut from 6..9 to 6..8, so its corner divides by 4, not 9.
        const int divisor = (h1 - h0) * (w1 - w0);
        h0 = std::max(h0, 0), w0 = std::max(w0, 0), h1 = std::min(h1, h), w1 = std::min(w1, w);
        // The starting value for the maximum lies far below the test data. It would reach the
        // output if a window held no real cell, so the geometries must give each window at least
        // one.
        double acc = max ? -1e30 : 0.0;
        for (int a = h0; a < h1; ++a)
          for (int b = w0; b < w1; ++b) acc = max ? std::max<double>(acc, plane[a * w + b]) : acc + plane[a * w + b];
        *out++ = static_cast<float>(max ? acc : acc / divisor);
      }
  }
  return y;
}

class onnx_export_pooling : public ::testing::TestWithParam<pool_case> {};

TEST_P(onnx_export_pooling, max_and_ave_agree) {
  const auto& c = GetParam();
  for (auto method : {pp::MAX, pp::AVE}) {
    builder b({1, 2, c.h, c.w});
    b.net.set_name(fmt_case(c, method));
    auto* p = b.layer("out", "Pooling", {"data"}).mutable_pooling_param();
    p->set_pool(method);
    p->set_kernel_h(c.kernel_h), p->set_kernel_w(c.kernel_w), p->set_stride_h(c.stride_h), p->set_stride_w(c.stride_w);
    p->set_pad_h(c.pad_h), p->set_pad_w(c.pad_w);
    // The field is written for FLOOR alone, so the other cases also check what an absent rounding
    // mode means.
    if (c.floor) p->set_round_mode(pp::FLOOR);
    // positive values, so that a divisor counting the wrong cells shows
    const cv::Mat x = random_blob({1, 2, c.h, c.w}, 5, 0.5f, 1.5f);
    // Computed once and shared: it is the reference for FLOOR and an extra check on OpenCV's Caffe
    // importer otherwise.
    const cv::Mat expected = caffe_pooling(x, c, method == pp::MAX);
    // OpenCV's Caffe importer reads no round_mode: FLOOR is held against Caffe's rule written out.
    reference_fn written_out = [&](const auto&) { return expected; };
    // An empty reference_fn selects OpenCV's Caffe importer. In the FLOOR case of 8x8 with kernel
    // 3, stride 2 and pad 1 the rounding decides the size: 7 / 2 rounds down to 3 and gives 4
    // windows, where rounding up would give 5.
    const auto r = expect_engines_agree(b.net, {{"data", x}}, "out", c.floor ? written_out : reference_fn{});
    EXPECT_LE(relative_difference(r.caffe, expected), 1e-6) << "OpenCV Caffe against Caffe's pooling written out";
  }
}

INSTANTIATE_TEST_SUITE_P(geometry, onnx_export_pooling,
                         ::testing::Values(pool_case{7, 7, 3, 3, 2, 2, 0, 0},   // ceil: 3 windows, the last cut
                                           pool_case{8, 8, 3, 3, 2, 2, 0, 0},   // ceil: 4 windows
                                           pool_case{6, 6, 3, 3, 2, 2, 1, 1},   // last window starts in the padding: dropped
                                           pool_case{5, 5, 2, 2, 2, 2, 1, 1},   // pad, ceil, border divisor
                                           pool_case{7, 9, 3, 2, 2, 2, 1, 0},   // h and w apart
                                           pool_case{10, 10, 5, 5, 3, 3, 2, 2}, // a window past the padded input
                                           pool_case{14, 14, 3, 3, 2, 2, 0, 0}, // AlexNet's 3/2
                                           pool_case{9, 9, 3, 3, 3, 3, 1, 1},
                                           pool_case{7, 7, 3, 3, 1, 1, 1, 1},   // GoogLeNet's same-size AVE
                                           pool_case{8, 8, 3, 3, 2, 2, 1, 1, true}),
                         [](const auto& info) { return geometry_name(info.param); });

}  // namespace

namespace {

// A small classifier after whatever declares "data" (1 x 3 x 8 x 8).
void small_classifier(builder& b) {
  b.conv("conv1", "data", 3, 4, 3, 1, 1);
  b.relu("conv1");
  b.pool("pool1", "conv1", true, 3, 2);
  // The padded convolution keeps 8 x 8 and the pooling rounds 2.5 up: 3 + 1 = 4. Four channels of
  // 4 x 4 make the 64 inputs, so the sizes hold just for a 3 x 8 x 8 image.
  b.ip("fc", "pool1", 4 * 4 * 4, 5);
  b.softmax("fc");
}

enum class input_form { layer, input_dim, input_shape };

class onnx_export_inputs : public ::testing::TestWithParam<input_form> {};

TEST_P(onnx_export_inputs, each_form_declares_the_input_and_its_shape) {
  builder b({1, 3, 8, 8});
  b.net.set_name("inputs");
  if (GetParam() != input_form::layer) {
    // Index 0 is the Input layer that the builder's constructor added. It has to go, or "data"
    // would be declared twice.
    b.net.mutable_layer()->DeleteSubrange(0, 1);
    b.net.add_input("data");
    // A null pointer selects the older form, in which the four numbers are a flat list on the net
    // instead of a shape message.
    auto* shape = GetParam() == input_form::input_shape ? b.net.add_input_shape() : nullptr;
    for (int d : {1, 3, 8, 8}) {
      if (shape) shape->add_dim(d);
      else b.net.add_input_dim(d);
    }
  }
  small_classifier(b);
  const auto r = expect_engines_agree(b.net, image_input({1, 3, 8, 8}));
  expect_same_classes(r);
  // Converted once more to look at the names: the declared input must come out as the one graph
  // input, and "prob", the top that nothing reads, as the one output.
  converted c(b.net);
  EXPECT_EQ(c.onnx.inputs, std::vector<std::string>{"data"});
  EXPECT_EQ(c.onnx.outputs, std::vector<std::string>{"prob"});
}

INSTANTIATE_TEST_SUITE_P(forms, onnx_export_inputs,
                         ::testing::Values(input_form::layer, input_form::input_dim, input_form::input_shape),
                         [](const auto& info) {
                           return info.param == input_form::layer       ? "input_layer"
                                  : info.param == input_form::input_dim ? "input_dim"
                                                                        : "input_shape";
                         });

// The first generation of the format: `layers` with enum types, net-level input_dim.
TEST(onnx_export_v1, a_v1_file_converts_and_agrees) {
  using V1 = cls_pred::caffe_pb::V1LayerParameter;
  // This builder serves only as the source of random numbers; its own net is not used, since it
  // writes layers of the newer kind.
  builder b({1, 3, 8, 8});
  NetParameter net;
  net.set_name("v1");
  net.add_input("data");
  for (int d : {1, 3, 8, 8}) net.add_input_dim(d);
  // Adds to the repeated field `layers` with an enum type, where newer files have `layer` with a
  // string. The top gets the layer's name, and the reference is returned for the parameters.
  auto v1 = [&](const std::string& name, V1::LayerType type, const std::string& bottom) -> V1& {
    auto& l = *net.add_layers();
    l.set_name(name), l.set_type(type), l.add_bottom(bottom), l.add_top(name);
    return l;
  };
  auto& conv = v1("conv1", V1::CONVOLUTION, "data");
  conv.mutable_convolution_param()->set_num_output(4);
  conv.mutable_convolution_param()->add_kernel_size(3);
  caffe_writer::add_random_blob(*conv.mutable_blobs(), {4, 3, 3, 3}, b.rng);
  caffe_writer::add_random_blob(*conv.mutable_blobs(), {4}, b.rng);
  auto& relu = v1("relu1", V1::RELU, "conv1");
  // Points the top back at the bottom's blob, which makes the ReLU work in place.
  relu.set_top(0, "conv1");
  auto& pool = v1("pool1", V1::POOLING, "conv1");
  pool.mutable_pooling_param()->set_kernel_size(2), pool.mutable_pooling_param()->set_stride(2);
  auto& ip = v1("fc", V1::INNER_PRODUCT, "pool1");
  ip.mutable_inner_product_param()->set_num_output(5);
  // The unpadded 3x3 convolution leaves 6 x 6 and the pooling 3 x 3, so four channels give 36
  // inputs.
  caffe_writer::add_random_blob(*ip.mutable_blobs(), {5, 36}, b.rng);
  caffe_writer::add_random_blob(*ip.mutable_blobs(), {5}, b.rng);
  v1("prob", V1::SOFTMAX, "fc");
  expect_same_classes(expect_engines_agree(net, image_input({1, 3, 8, 8})));
}

// ArgMax at the end: the class index (as a float), with its probability on request, or along an axis.
TEST(onnx_export_argmax, gives_the_top_class_of_each_sample) {
  struct argmax_case {
    bool out_max_val;
    int axis;  // -99: none
    std::vector<int> expected_shape;
  };
  // Without an axis the output has an extra dimension, holding the index or, on request, index and
  // probability: 3 x 2 x 1. With an axis, out_max_val replaces the index by the probability, so
  // the shape stays 3 x 1.
  for (const auto& c : {argmax_case{false, -99, {3, 1, 1}}, argmax_case{true, -99, {3, 2, 1}},
                        argmax_case{false, 1, {3, 1}}, argmax_case{true, 1, {3, 1}}}) {
    builder b({3, 3, 8, 8});
    b.net.set_name("argmax");
    small_classifier(b);
    auto& a = b.layer("argmax", "ArgMax", {"prob"});
    if (c.out_max_val) a.mutable_argmax_param()->set_out_max_val(true);
    if (c.axis != -99) a.mutable_argmax_param()->set_axis(c.axis);
    const auto inputs = image_input({3, 3, 8, 8}, 11);
    converted conv(b.net);
    ASSERT_EQ(conv.onnx.outputs, std::vector<std::string>{"argmax"});
    // OpenCV's Caffe importer has no ArgMax: the probabilities it gives decide.
    NetParameter without = b.net;
    // The copy without its last layer ends in "prob", whose largest entry per sample is the
    // expected answer.
    without.mutable_layer()->RemoveLast();
    const cv::Mat prob = opencv_caffe_on(without, inputs, "prob");
    std::vector<cv::Mat> results = {conv.opencv_onnx(inputs, "argmax")};
    if (fixtures::onnx_runtime_missing().empty()) results.push_back(conv.onnx_runtime(inputs, "argmax"));
    for (const cv::Mat& got : results) {
      // The element count is checked before the loop indexes into the data; the ASSERT stops the
      // test so that no row is read past the end.
      ASSERT_EQ(got.total(), static_cast<std::size_t>(std::accumulate(c.expected_shape.begin(), c.expected_shape.end(), 1,
                                                                      std::multiplies<>())));
      for (int i = 0; i < 3; ++i) {
        cv::Point at;
        double top = 0;
        cv::minMaxLoc(prob.row(i), nullptr, &top, nullptr, &at);
        // The distance between samples is the count divided by 3: two values when index and
        // probability are both given, otherwise one.
        const float* row = got.ptr<float>() + i * (got.total() / 3);
        if (c.axis == -99) {
          // Small integers are exact as floats, so the index can be compared for equality; the
          // probability needs a tolerance.
          EXPECT_EQ(row[0], static_cast<float>(at.x)) << "sample " << i;
          if (c.out_max_val) {
            EXPECT_NEAR(row[1], top, 1e-6);
          }
        } else {
          // Here the single value is either the probability or the index, depending on the case.
          EXPECT_NEAR(row[0], c.out_max_val ? top : at.x, 1e-6) << "sample " << i;
        }
      }
    }
  }
}

// use_global_stats false: the batch's own mean and variance per channel.
TEST(onnx_export_batch_norm, batch_statistics_when_asked) {
  builder b({2, 3, 4, 5});
  b.net.set_name("batch_norm_batch_stats");
  auto& l = b.layer("out", "BatchNorm", {"data"});
  l.mutable_batch_norm_param()->set_use_global_stats(false);
  l.mutable_batch_norm_param()->set_eps(1e-3f);
  // The stored statistics are present but differ from those of the batch, so using them by mistake
  // would give other values.
  b.blob(l, {3}), b.blob(l, {3}, 0.5f, 1.0f), b.blob(l, {1}, 1.0f, 1.0f);
  const cv::Mat x = random_blob({2, 3, 4, 5}, 9);
  cv::Mat expected = x.clone();
  for (int c = 0; c < 3; ++c) {
    // Each channel's statistics run over both samples: 2 * 4 * 5 = 40 values. Cell i of channel c
    // in sample n lies at (n * 3 + c) * 20 + i.
    double sum = 0, squares = 0;
    for (int n = 0; n < 2; ++n)
      for (int i = 0; i < 20; ++i) sum += x.ptr<float>()[(n * 3 + c) * 20 + i];
    const double mean = sum / 40;
    for (int n = 0; n < 2; ++n)
      for (int i = 0; i < 20; ++i) squares += std::pow(x.ptr<float>()[(n * 3 + c) * 20 + i] - mean, 2);
    // The variance divides by 40, not 39, and eps is added under the root. It must be the 1e-3 set
    // on the layer above.
    const double deviation = std::sqrt(squares / 40 + 1e-3);
    for (int n = 0; n < 2; ++n)
      for (int i = 0; i < 20; ++i) {
        float& v = expected.ptr<float>()[(n * 3 + c) * 20 + i];
        v = static_cast<float>((v - mean) / deviation);
      }
  }
  // The expected blob is handed in directly as the reference. Native does not run, as the batch
  // holds two images.
  expect_engines_agree(b.net, {{"data", x}}, "out", [&](const auto&) { return expected; });
}

// Outputs on request: a blob rewritten in place gives its last value, a layer its own; the
// defaults are the tops nothing reads afterwards.
TEST(onnx_export_outputs, requested_blobs_and_layers_become_graph_outputs) {
  builder b({1, 3, 8, 8});
  small_classifier(b);
  const NetParameter net = b.net;
  fixtures::temp_dir dir("onnx_outputs");
  const std::string prototxt = (dir.path / "n.prototxt").string(), caffemodel = (dir.path / "n.caffemodel").string();
  caffe_writer::write_net(net, prototxt, caffemodel);
  const auto read = cls_pred::caffe::read_net(prototxt, caffemodel);
  // Four names are requested and three outputs come back: the layer "relu_conv1" stands for the
  // final value of the blob "conv1", which is already in the list.
  const auto outputs = cls_pred::caffe::export_onnx(read, prototxt, {"conv1", "relu_conv1", "pool1", "prob"}).outputs;
  EXPECT_EQ(outputs, (std::vector<std::string>{"conv1", "pool1", "prob"}));
  // layer_values maps a layer to the graph value it produced. When a later layer rewrites the
  // blob, the earlier value needs a name of its own, and the plain blob name goes to the last
  // writer.
  const auto values = cls_pred::caffe::export_onnx(read, prototxt).layer_values;
  EXPECT_EQ(values.at("conv1"), "conv1/conv1");  // before the ReLU rewrote it
  EXPECT_EQ(values.at("relu_conv1"), "conv1");
  const auto inputs = image_input({1, 3, 8, 8});
  // OpenCV reaches the graph's outputs by name: the ReLU'd blob, as Caffe's blob "conv1" ends.
  auto onnx_net = on_cpu(cv::dnn::readNetFromONNX(
      cls_pred::caffe::export_onnx(read, prototxt, {"conv1"}).model.data(),
      cls_pred::caffe::export_onnx(read, prototxt, {"conv1"}).model.size()));
  onnx_net.setInput(inputs[0].blob, "data");
  const cv::Mat got = onnx_net.forward("conv1");
  // The convolution's raw output has weights and inputs of both signs, so a smallest value of at
  // least 0 is the sign that the ReLU was applied.
  double low = 0;
  cv::minMaxLoc(got.reshape(1, 1), &low);
  EXPECT_GE(low, 0.0);
  EXPECT_THROW(cls_pred::caffe::export_onnx(read, prototxt, {"no_such_blob"}), cls_pred::error);
}

// Converts the net in memory without touching any file; the name is passed just to appear in the
// message. If nothing is thrown, the fixed text returned makes the searches in the tests fail and
// shows why. Exceptions of other types pass through.
std::string conversion_error(const NetParameter& net) {
  try {
    cls_pred::caffe::export_onnx(net, "net.prototxt");
  } catch (const cls_pred::error& e) {
    return e.what();
  }
  return "(no error)";
}

TEST(onnx_export_errors, name_the_file_layer_and_fault) {
  {
    builder b({1, 3, 8, 8});
    b.layer("crop1", "Crop", {"data"});
    // Besides the file, the layer and its type, the message has to name layer types that do not
    // occur in this net, such as Convolution.
    const std::string message = conversion_error(b.net);
    for (const char* part : {"net.prototxt", "crop1", "Crop", "Convolution", "ArgMax", "Softmax"})
      EXPECT_NE(message.find(part), std::string::npos) << part << " in " << message;
  }
  {
    builder b({1, 3, 8, 8});
    // The weights should hold 4 * 3 * 3 * 3 = 108 values; taking one away leaves 107 while the
    // declared shape is unchanged.
    b.conv("conv1", "data", 3, 4, 3).mutable_blobs(0)->mutable_data()->RemoveLast();
    const std::string message = conversion_error(b.net);
    EXPECT_NE(message.find("conv1"), std::string::npos) << message;
    EXPECT_NE(message.find("107 values, the layer needs 108"), std::string::npos) << message;
  }
  {
    builder b({1, 3, 8, 8});
    small_classifier(b);
    // ArgMax reads "fc" and a Softmax reads its result, so it is no longer the end of the net.
    b.layer("argmax", "ArgMax", {"fc"});
    b.layer("after", "Softmax", {"argmax"});
    EXPECT_NE(conversion_error(b.net).find("ArgMax must end the net"), std::string::npos);
  }
  {
    builder b({1, 3, 8, 8});
    b.layer("out", "Softmax", {"missing"});
    EXPECT_NE(conversion_error(b.net).find("bottom 'missing' is produced by no layer"), std::string::npos);
  }
  {
    builder b({1, 3, 7, 9});
    auto* p = b.layer("out", "Pooling", {"data"}).mutable_pooling_param();
    // Along the width, (9 - 2) / 3 rounds up to 3 and gives 4 windows, the last starting at 9,
    // past the final column 8. Along the height the third window starts at 6 and still holds one
    // row, so the width alone causes the error.
    p->set_kernel_size(2), p->set_stride(3);  // a last window beyond the input
    EXPECT_NE(conversion_error(b.net).find("beyond the input"), std::string::npos) << conversion_error(b.net);
  }
  {
    // a shape the prototxt claims, far beyond the file: refused before anything is allocated for it
    builder b({1, 1 << 20, 1 << 20, 1 << 20});
    // The claimed shape comes to 2^60 values, far over the limit of 2^31 - 1 that the message
    // quotes. A ReLU has no weights, so the input's shape is all there is to object to.
    b.layer("out", "ReLU", {"data"});
    EXPECT_NE(conversion_error(b.net).find("more than 2147483647 values"), std::string::npos) << conversion_error(b.net);
  }
}

}  // namespace
