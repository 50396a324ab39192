// The network on real models, its load errors, the transformer, and init_caffe's load-once rules.
#include <gtest/gtest.h>

#include <unistd.h>

#include <cmath>
#include <filesystem>
#include <functional>

#include <opencv2/core/utils/logger.hpp>

#include "caffe_writer/mean_file.h"
#include "caffe_writer/network.h"
#include "cls_pred/cls_pred.h"
#include "cls_pred/network/device.h"
#include "fixtures/capture.h"
#include "fixtures/error_of.h"
#include "fixtures/files.h"
#include "fixtures/shared_models.h"

using namespace cls_pred;
using fixtures::error_of;
namespace fs = std::filesystem;

namespace {

/// A temp_dir that hands out string paths, as the options take them.
struct net_dir : fixtures::temp_dir {
  std::string file(const std::string& name, const std::string& content) const { return write(name, content).string(); }
  std::string operator/(const std::string& name) const { return (path / name).string(); }
};

class network : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string reason;
    if (!fixtures::have_shared(&reason)) GTEST_SKIP() << reason;
    cifar = fixtures::load_shared_model("cifar10_quick_bgr");
    lenet = fixtures::load_shared_model("lenet_mnist_rgb");
    set_mode_cpu();
  }
  fixtures::shared_model cifar, lenet;
};

TEST_F(network, real_models_load_and_give_one_row_of_ten_probabilities) {
  for (const auto* m : {&cifar, &lenet}) {
    SCOPED_TRACE(m->dir);
    net n(m->prototxt, m->caffemodel, m->data_size);
    EXPECT_EQ(n.input_shape(), (std::array<int, 4>{1, 3, m->data_size, m->data_size}));
    transformer t(n.input_shape());
    cv::Mat image(m->data_size, m->data_size, CV_8UC3);
    cv::randu(image, 0, 256);
    const cv::Mat first = n.forward(t.preprocess("data", image));
    ASSERT_EQ(first.type(), CV_32F);
    ASSERT_EQ(first.rows, 1);
    ASSERT_EQ(first.cols, 10);
    EXPECT_NEAR(cv::sum(first)[0], 1.0, 1e-5);
    // The result is ours: another pass does not change it.
    const cv::Mat kept = first.clone();
    n.forward(t.preprocess("data", cv::Mat(image.size(), CV_8UC3, cv::Scalar(255, 0, 0))));
    EXPECT_EQ(cv::norm(first, kept, cv::NORM_INF), 0.0);
    EXPECT_THROW(n.forward(cv::Mat(1, 10, CV_32F)), error);
  }
  // Loading a network quiets OpenCV's own log lines to errors, unless the user chose a level.
  if (!std::getenv("OPENCV_LOG_LEVEL"))
    EXPECT_EQ(cv::utils::logging::getLogLevel(), cv::utils::logging::LOG_LEVEL_ERROR);
}

TEST_F(network, broken_or_missing_files_are_errors_naming_them) {
  net_dir tmp;
  const std::string truncated = tmp.file("truncated.caffemodel", fixtures::slurp(cifar.caffemodel).substr(0, 100000));
  const std::string garbage = tmp.file("garbage.prototxt", "layer { name: 'data' type: ");
  caffe_writer::network({1, 3, 8, 8}, "img").add_softmax().write(tmp / "img.prototxt", tmp / "img.caffemodel");
  const struct {
    std::string prototxt, caffemodel;
    int data_size;
    std::vector<std::string> named;  // what the message must contain
  } cases[] = {
      {tmp / "absent.prototxt", cifar.caffemodel, 32, {"network definition file '" + tmp / "absent.prototxt" + "' does not exist"}},
      {cifar.prototxt, tmp / "absent.caffemodel", 32, {"weights file '" + tmp / "absent.caffemodel" + "' does not exist"}},
      {cifar.prototxt, tmp.path.string(), 32, {"is a directory"}},
      {cifar.prototxt, truncated, 32, {cifar.prototxt, truncated}},
      {garbage, cifar.caffemodel, 32, {garbage, cifar.caffemodel}},
      // One model's definition with the other's weights.
      {lenet.prototxt, cifar.caffemodel, 28, {lenet.prototxt, cifar.caffemodel}},
      {cifar.prototxt, lenet.caffemodel, 32, {cifar.prototxt, lenet.caffemodel}},
      // data_size that the definition cannot take.
      {cifar.prototxt, cifar.caffemodel, 28, {cifar.prototxt, cifar.caffemodel, "1 x 3 x 28 x 28", "declared 1 x 3 x 32 x 32"}},
      {cifar.prototxt, cifar.caffemodel, 0, {"data_size"}},
      {tmp / "img.prototxt", tmp / "img.caffemodel", 8, {"'" + tmp / "img.prototxt" + "' has no input 'data'"}},
  };
  for (const auto& c : cases) {
    const std::string message = error_of([&] { net(c.prototxt, c.caffemodel, c.data_size); });
    for (const auto& part : c.named) EXPECT_NE(message.find(part), std::string::npos) << part << "\n in: " << message;
  }
}

TEST(transformer, subtracts_the_mean_per_plane_without_swap_or_scale) {
  transformer t({1, 3, 4, 5});
  cv::Mat image(4, 5, CV_8UC3, cv::Scalar(0, 0, 0));
  image.at<cv::Vec3b>(2, 3) = {10, 20, 30};
  cv::Mat blob = t.preprocess("data", image);
  ASSERT_EQ(blob.type(), CV_32F);
  ASSERT_EQ(blob.dims, 4);
  EXPECT_EQ(std::vector<int>(blob.size.p, blob.size.p + 4), (std::vector<int>{1, 3, 4, 5}));
  const auto at = [&](int c, int y, int x) { return blob.ptr<float>(0, c)[y * 5 + x]; };
  EXPECT_EQ(at(0, 2, 3), 10.0f);
  EXPECT_EQ(at(1, 2, 3), 20.0f);
  EXPECT_EQ(at(2, 2, 3), 30.0f);
  EXPECT_EQ(at(0, 2, 2), 0.0f);

  t.set_mean("data", {104, 117, 123});
  image.at<cv::Vec3b>(2, 3) = {110, 120, 130};
  blob = t.preprocess("data", image);
  EXPECT_EQ(at(0, 2, 3), 6.0f);
  EXPECT_EQ(at(1, 2, 3), 3.0f);
  EXPECT_EQ(at(2, 2, 3), 7.0f);
  EXPECT_EQ(at(0, 0, 0), -104.0f);  // not clipped

  EXPECT_THROW(t.preprocess("image", image), error);
  EXPECT_THROW(t.preprocess("data", cv::Mat(5, 4, CV_8UC3)), error);
  EXPECT_THROW(t.preprocess("data", cv::Mat(4, 5, CV_8UC1)), error);
  EXPECT_THROW(t.preprocess("data", cv::Mat(4, 5, CV_32FC3)), error);
  EXPECT_THROW(t.set_transpose("data", {0, 1, 2}), error);
}

// A host with a module search path, recording what the library logs.
class path_host : public fixtures::capture_host {
 public:
  std::vector<std::string> module_search_path() override { return {"/opt/caffe/python", "it's"}; }
};

struct path_host_guard {
  std::shared_ptr<path_host> host = std::make_shared<path_host>();
  path_host_guard() {
    cls_pred::set_host(host);
    cls_pred::set_log_threshold(log_level::debug);
  }
  ~path_host_guard() {
    cls_pred::set_host(nullptr);
    cls_pred::set_log_threshold(log_level::warning);
  }
};

std::shared_ptr<cls_pred::cls_pred> predictor(const fixtures::shared_model& m, std::vector<std::string> extra = {}) {
  std::vector<std::string> a = {"--def", m.prototxt, "--net", m.caffemodel, "--data_size",
                                std::to_string(m.data_size), "--force_cpu", "1"};
  a.insert(a.end(), extra.begin(), extra.end());
  return std::make_shared<cls_pred::cls_pred>(fixtures::config(m.labels, {}), a);
}

std::string planes_file(const net_dir& tmp, const std::string& name, std::vector<std::int64_t> shape,
                        const std::function<float(std::size_t)>& value) {
  std::size_t n = 1;
  for (auto d : shape) n *= static_cast<std::size_t>(d);
  std::vector<float> data(n);
  for (std::size_t i = 0; i < n; ++i) data[i] = value(i);
  caffe_writer::write_npy(tmp / name, shape, data);
  return tmp / name;
}

TEST_F(network, init_caffe_loads_once_logs_once_and_then_only_selects_the_device) {
  net_dir tmp;
  const std::string mean = planes_file(tmp, "mean.npy", {3, 256, 256}, [](std::size_t i) {
    return i < 65536 ? 104.f : i < 2 * 65536 ? 117.f : 123.f;
  });
  auto p = predictor(cifar, {"--mean", mean});
  path_host_guard g;
  p->init_caffe();
  EXPECT_EQ(g.host->texts(log_level::debug),
            (std::vector<std::string>{fmt::format("(In process {}) init caffe net for cls pred", ::getpid()),
                                      "['/opt/caffe/python', \"it's\"]", "[104.0, 117.0, 123.0]"}));
  EXPECT_EQ(g.host->lines.size(), 3u);
  ASSERT_NE(p->_caffe_net, nullptr);
  ASSERT_NE(p->_transformer, nullptr);
  EXPECT_EQ(p->_transformer->input_shape(), (std::array<int, 4>{1, 3, 32, 32}));
  ASSERT_TRUE(p->_transformer->mean().has_value());

  cv::Mat image(32, 32, CV_8UC3, cv::Scalar(110, 120, 130));
  const cv::Mat blob = p->_transformer->preprocess("data", image);
  EXPECT_EQ(blob.ptr<float>(0, 0)[0], 6.0f);
  EXPECT_EQ(blob.ptr<float>(0, 1)[0], 3.0f);
  EXPECT_EQ(blob.ptr<float>(0, 2)[0], 7.0f);

  // The second call reads no file again: broken settings do not matter any more.
  const auto* net_before = p->_caffe_net.get();
  const auto* transformer_before = p->_transformer.get();
  g.host->lines.clear();
  p->set_arg("prototxt", tmp / "gone.prototxt");
  p->set_arg("mean_file", tmp / "gone.npy");
  p->set_arg("data_size", std::int64_t{-5});
  p->init_caffe();
  EXPECT_TRUE(g.host->lines.empty());
  EXPECT_EQ(p->_caffe_net.get(), net_before);
  EXPECT_EQ(p->_transformer.get(), transformer_before);
  EXPECT_TRUE(current_device().cpu);

  // ... but the device is selected again every time.
  p->set_arg("force_cpu", std::int64_t{0});
  p->set_arg("gpu_id", std::int64_t{99});
  EXPECT_NE(error_of([&] { p->init_caffe(); }).find("no GPU device 99"), std::string::npos);
  p->set_arg("force_cpu", std::int64_t{2});  // anything but 1 means GPU
  EXPECT_NE(error_of([&] { p->init_caffe(); }).find("no GPU device 99"), std::string::npos);
  p->set_arg("gpu_id", std::int64_t{-1});
  EXPECT_NE(error_of([&] { p->init_caffe(); }).find("-1"), std::string::npos);
  p->set_arg("force_cpu", std::string("1"));
  EXPECT_NE(error_of([&] { p->init_caffe(); }).find("force_cpu"), std::string::npos);
  EXPECT_TRUE(current_device().cpu);
}

TEST_F(network, init_caffe_means_come_from_any_mean_size_and_bad_ones_leave_the_net_loaded) {
  net_dir tmp;
  // 3 x 10 x 20 whose plane 0 holds 0 .. 199: its mean is 99.5 whatever data_size is.
  const std::string small = planes_file(tmp, "small.npy", {3, 10, 20}, [](std::size_t i) { return i < 200 ? i : 1.f; });
  auto p = predictor(cifar, {"--mean", small});
  p->init_caffe();
  ASSERT_TRUE(p->_transformer->mean().has_value());
  EXPECT_DOUBLE_EQ((*p->_transformer->mean())[0], 99.5);
  EXPECT_DOUBLE_EQ((*p->_transformer->mean())[1], 1.0);

  // Height x width x channels is rejected after the network is stored; the next call does not retry.
  const std::string hwc = planes_file(tmp, "hwc.npy", {256, 256, 3}, [](std::size_t) { return 100.f; });
  p = predictor(cifar, {"--mean", hwc});
  const std::string message = error_of([&] { p->init_caffe(); });
  EXPECT_NE(message.find(hwc), std::string::npos) << message;
  EXPECT_NE(message.find("(256, 256, 3)"), std::string::npos) << message;
  ASSERT_NE(p->_caffe_net, nullptr);
  ASSERT_NE(p->_transformer, nullptr);
  EXPECT_FALSE(p->_transformer->mean().has_value());
  EXPECT_NO_THROW(p->init_caffe());
  EXPECT_FALSE(p->_transformer->mean().has_value());
}

TEST_F(network, init_caffe_retries_a_load_that_failed_and_names_bad_options) {
  net_dir tmp;
  auto p = predictor(cifar);
  p->set_arg("caffemodel", tmp / "absent.caffemodel");
  EXPECT_NE(error_of([&] { p->init_caffe(); }).find(tmp / "absent.caffemodel"), std::string::npos);
  EXPECT_EQ(p->_caffe_net, nullptr);
  EXPECT_EQ(p->_transformer, nullptr);
  p->set_arg("caffemodel", cifar.caffemodel);
  p->init_caffe();
  EXPECT_NE(p->_caffe_net, nullptr);

  const struct {
    const char* option;
    value v;
    const char* named;
  } cases[] = {{"prototxt", value{}, "--def"},
               {"caffemodel", value{}, "--net"},
               {"data_size", std::int64_t{0}, "data_size"},
               {"data_size", std::string("32"), "data_size"},
               {"mean_file", std::int64_t{3}, "mean_file"}};
  for (const auto& c : cases) {
    auto q = predictor(cifar);
    q->set_arg(c.option, c.v);
    const std::string message = error_of([&] { q->init_caffe(); });
    EXPECT_NE(message.find(c.named), std::string::npos) << c.option << ": " << message;
  }
}

// A network with no weights whose output is the softmax of the per-channel averages of its input.
TEST_F(network, data_size_227_shapes_the_input_and_the_transformer) {
  net_dir tmp;
  caffe_writer::network({1, 3, 227, 227})
      .add_pooling("gap", caffe_writer::pool_method::ave, 227, 227)
      .add_softmax()
      .write(tmp / "gap.prototxt", tmp / "gap.caffemodel");
  auto p = std::make_shared<cls_pred::cls_pred>(
      fixtures::config({"b", "g", "r"}, {}),
      std::vector<std::string>{"--def", tmp / "gap.prototxt", "--net", tmp / "gap.caffemodel", "--data_size", "227",
                               "--force_cpu", "1"});
  p->init_caffe();
  EXPECT_EQ(p->_caffe_net->input_shape(), (std::array<int, 4>{1, 3, 227, 227}));
  EXPECT_EQ(p->_transformer->input_shape(), (std::array<int, 4>{1, 3, 227, 227}));
  const cv::Mat prob =
      p->_caffe_net->forward(p->_transformer->preprocess("data", cv::Mat(227, 227, CV_8UC3, cv::Scalar(1, 2, 3))));
  ASSERT_EQ(prob.rows, 1);
  ASSERT_EQ(prob.cols, 3);
  const double z = std::exp(1.0) + std::exp(2.0) + std::exp(3.0);
  EXPECT_NEAR(prob.at<float>(0, 0), std::exp(1.0) / z, 1e-6);
  EXPECT_NEAR(prob.at<float>(0, 2), std::exp(3.0) / z, 1e-6);
}

}  // namespace
