// The real published models converted to ONNX: in ONNX Runtime the same top-1 as OpenCV's Caffe
// importer on the original files for every shared image and probabilities within 1e-4; in
// OpenCV's ONNX importer, at a batch size other than the declared one, within 1e-5 on the first
// slice of images (the tool's engine tests hold it to every image).
#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <functional>

#include <gtest/gtest.h>
#include <opencv2/dnn.hpp>
#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>

#include "cls_pred/caffe/net_reader.h"
#include "cls_pred/caffe/onnx_check.h"
#include "cls_pred/caffe/onnx_export.h"
#include "cls_pred/network/mean_file.h"
#include "fixtures/onnx_runtime.h"
#include "fixtures/shared_models.h"
#include "fixtures/test_name.h"

namespace fs = std::filesystem;

namespace {

struct real_model {
  const char* name;      // folder under models/
  const char* prototxt;  // in that folder
  const char* images;    // folder under images/
  // One image as read by OpenCV (BGR) into its C x H x W planes at `out`, as its SOURCE.md says.
  std::function<void(const cv::Mat& bgr, const std::string& dir, float* out)> preprocess;
  int channels, size;
};

// Planes R, G, B, 0..255, minus the per-pixel mean.npy (R, G, B planes): the CIFAR-10 models.
void cifar_planes(const cv::Mat& bgr, const std::string& dir, float* out) {
  static const cls_pred::npy_array mean = cls_pred::read_mean_file(dir + "/mean.npy");
  for (int c = 0; c < 3; ++c)
    for (int y = 0; y < 32; ++y)
      for (int x = 0; x < 32; ++x)
        out[(c * 32 + y) * 32 + x] =
            static_cast<float>(bgr.at<cv::Vec3b>(y, x)[2 - c] - mean.data[static_cast<std::size_t>((c * 32 + y) * 32 + x)]);
}

const real_model models[] = {
    {"lenet_mnist", "deploy.prototxt", "mnist",
     [](const cv::Mat& bgr, const std::string&, float* out) {
       cv::Mat grey;
       cv::cvtColor(bgr, grey, cv::COLOR_BGR2GRAY);
       for (int i = 0; i < 28 * 28; ++i) out[i] = grey.data[i] * 0.00390625f;
     },
     1, 28},
    {"lenet_mnist", "deploy_v2.prototxt", "mnist", nullptr, 1, 28},
    {"cifar10_quick", "deploy.prototxt", "cifar10", cifar_planes, 3, 32},
    {"cifar10_quick", "deploy_v2.prototxt", "cifar10", cifar_planes, 3, 32},
    {"cifar10_full", "deploy.prototxt", "cifar10", cifar_planes, 3, 32},
    {"cifar10_full", "deploy_v2.prototxt", "cifar10", cifar_planes, 3, 32},
    {"squeezenet_v1_0", "deploy.prototxt", "imagenet_sample",
     [](const cv::Mat& bgr, const std::string&, float* out) {
       cv::Mat resized;
       cv::resize(bgr, resized, {227, 227});
       const float mean[3] = {104, 117, 123};
       for (int c = 0; c < 3; ++c)
         for (int i = 0; i < 227 * 227; ++i) out[c * 227 * 227 + i] = resized.data[i * 3 + c] - mean[c];
     },
     3, 227},
};

class onnx_real_models : public ::testing::TestWithParam<real_model> {};

TEST_P(onnx_real_models, onnx_runtime_agrees_with_opencv_caffe_on_every_image) {
  std::string reason;
  if (!fixtures::have_shared(&reason)) GTEST_SKIP() << reason;
  reason = fixtures::onnx_runtime_missing();
  if (!reason.empty()) GTEST_SKIP() << reason;
  real_model m = GetParam();
  if (!m.preprocess) m.preprocess = models[0].preprocess;  // LeNet's second definition
  const std::string dir = (fs::path(CLS_PRED_SHARED_DIR) / "models" / m.name).string();
  const std::string prototxt = dir + "/" + m.prototxt;
  const std::string caffemodel = fixtures::load_shared_model(m.name).caffemodel;
  const auto net = cls_pred::caffe::read_net(prototxt, caffemodel);
  const auto onnx = cls_pred::caffe::export_onnx(net, prototxt);
  cls_pred::caffe::check_onnx(onnx.model, prototxt);
  ASSERT_EQ(onnx.outputs, std::vector<std::string>{"prob"});
  // The model keeps the declared batch (LeNet's file says 64): ONNX Runtime takes slices of it.
  const int declared = static_cast<int>(net.layer(0).input_param().shape(0).dim(0));

  auto caffe = cv::dnn::readNetFromCaffe(prototxt, caffemodel);
  caffe.setPreferableBackend(cv::dnn::DNN_BACKEND_OPENCV);
  caffe.setPreferableTarget(cv::dnn::DNN_TARGET_CPU);
  auto opencv_onnx = cv::dnn::readNetFromONNX(onnx.model.data(), onnx.model.size());
  opencv_onnx.setPreferableBackend(cv::dnn::DNN_BACKEND_OPENCV);
  opencv_onnx.setPreferableTarget(cv::dnn::DNN_TARGET_CPU);

  const auto rows = fixtures::shared_labels(m.images);
  const int per_chunk = std::max(declared, 200 / declared * declared);
  const int plane = m.channels * m.size * m.size;
  double max_difference = 0, max_opencv_onnx = 0;
  int same_top1 = 0;
  for (std::size_t first = 0; first < rows.size(); first += static_cast<std::size_t>(per_chunk)) {
    const int count = static_cast<int>(std::min<std::size_t>(per_chunk, rows.size() - first));
    const int padded = (count + declared - 1) / declared * declared;  // zero images fill the last slice
    const std::vector<int> shape = {padded, m.channels, m.size, m.size};
    cv::Mat blob(4, shape.data(), CV_32F, cv::Scalar(0));
    for (int i = 0; i < count; ++i) {
      const std::string file = fixtures::shared_images(m.images) + "/" + rows[first + static_cast<std::size_t>(i)].first;
      const cv::Mat bgr = cv::imread(file, cv::IMREAD_COLOR);
      ASSERT_FALSE(bgr.empty()) << file;
      m.preprocess(bgr, dir, blob.ptr<float>() + static_cast<std::ptrdiff_t>(i) * plane);
    }
    caffe.setInput(blob, "data");
    const cv::Mat expected = caffe.forward("prob").reshape(1, padded);
    cv::Mat same_engine;
    if (first == 0) {
      opencv_onnx.setInput(blob, "data");
      same_engine = opencv_onnx.forward("prob").reshape(1, padded);
    }
    const cv::Mat got = fixtures::run_onnx_runtime(onnx.model, {{"data", blob}}, {"prob"}, declared).at(0).blob.reshape(1, padded);
    for (int i = 0; i < count; ++i) {
      cv::Point a, b;
      cv::minMaxLoc(expected.row(i), nullptr, nullptr, nullptr, &a);
      cv::minMaxLoc(got.row(i), nullptr, nullptr, nullptr, &b);
      same_top1 += a == b;
      EXPECT_EQ(a.x, b.x) << rows[first + static_cast<std::size_t>(i)].first;
      max_difference = std::max(max_difference, cv::norm(expected.row(i), got.row(i), cv::NORM_INF));
      if (!same_engine.empty())
        max_opencv_onnx = std::max(max_opencv_onnx, cv::norm(expected.row(i), same_engine.row(i), cv::NORM_INF));
    }
  }
  EXPECT_LE(max_difference, 1e-4);
  EXPECT_LE(max_opencv_onnx, 1e-5);
  std::printf("[ figures  ] %s/%s, %zu images, against OpenCV Caffe: ONNX Runtime same top-1 on %d, max |p - p'| %.3g; "
              "OpenCV ONNX on the first %d max |p - p'| %.3g\n",
              m.name, m.prototxt, rows.size(), same_top1, max_difference, per_chunk, max_opencv_onnx);
}

INSTANTIATE_TEST_SUITE_P(shared, onnx_real_models, ::testing::ValuesIn(models), [](const auto& info) {
  return fixtures::test_name(std::string(info.param.name) + " " + info.param.prototxt);
});

}  // namespace
