// The network on real models, its load errors, the transformer, and init_caffe's load-once rules.
#include <gtest/gtest.h>

#include <unistd.h>

#include <cmath>
#include <filesystem>
#include <functional>

#include <opencv2/core/utils/logger.hpp>
#include <opencv2/imgproc.hpp>

#include "caffe_writer/mean_file.h"
#include "caffe_writer/network.h"
#include "cls_pred/cls_pred.h"
#include "cls_pred/network/convert_model.h"
#include "cls_pred/network/device.h"
#include "cls_pred/network/input_settings.h"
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
  // Hides the base's write behind a string result. The file exists once this returns.
  std::string file(const std::string& name, const std::string& content) const { return write(name, content).string(); }
  // Only joins the path and creates nothing, so tmp / "absent.prototxt" names a file that is not
  // there. The operator binds tighter than +, which lets messages be put together without
  // brackets.
  std::string operator/(const std::string& name) const { return (path / name).string(); }
};

// Loads the descriptions of the two shared models before each test. A skip in SetUp also keeps the
// test body from running, so the tests need no check of their own for absent models.
class network : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string reason;
    if (!fixtures::have_shared(&reason)) GTEST_SKIP() << reason;
    cifar = fixtures::load_shared_model("cifar10_quick_bgr");
    lenet = fixtures::load_shared_model("lenet_mnist_rgb");
    // The selected device outlives a test, so each one starts from the CPU whatever ran before.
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
    // The upper bound of randu is exclusive, so 256 covers the whole range of a byte.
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
    // A two-dimensional 1 x 10 blob is refused, since a pass needs the four dimensions of the
    // network's input.
    EXPECT_THROW(n.forward(cv::Mat(1, 10, CV_32F)), error);
  }
  // Loading a network quiets OpenCV's own log lines to errors, unless the user chose a level.
  if (!std::getenv("OPENCV_LOG_LEVEL")) {
    // The level is checked only when the environment sets none, because a user's own choice is
    // kept.
    EXPECT_EQ(cv::utils::logging::getLogLevel(), cv::utils::logging::LOG_LEVEL_ERROR);
  }
}

TEST_F(network, copies_for_workers_under_engine_onnx_need_no_model_file_again) {
  // A parallel run's workers take copies of the loaded network: under engine onnx they are
  // imported from the converted model in memory, so they work after the files are gone and
  // give exactly the first load's probabilities.
  net_dir tmp;
  // The model is copied into the temporary directory because its weights are renamed below, which
  // must not happen to the shared files.
  const std::string prototxt = tmp.file("m.prototxt", fixtures::slurp(cifar.prototxt));
  const std::string caffemodel = tmp.file("m.caffemodel", fixtures::slurp(cifar.caffemodel));
  const std::string onnx_file = tmp / "m.onnx";
  convert_model_file(prototxt, caffemodel, onnx_file);
  // The same network is taken twice, once from its Caffe files and once from the converted file.
  const struct {
    std::string prototxt, caffemodel;
  } models[] = {{prototxt, caffemodel}, {"", onnx_file}};
  cv::Mat image(32, 32, CV_8UC3);
  cv::randu(image, 0, 256);
  for (const auto& m : models) {
    SCOPED_TRACE(m.caffemodel);
    net first(m.prototxt, m.caffemodel, 32, {}, "onnx");
    const cv::Mat input = transformer(first.input_shape()).preprocess("data", image);
    const cv::Mat expected = first.forward(input);
    fs::rename(m.caffemodel, m.caffemodel + ".gone");
    // The copy is made between the two renames, so any attempt to open the weights again would
    // find no file at that path.
    const auto copy = first.load_again();
    fs::rename(m.caffemodel + ".gone", m.caffemodel);
    EXPECT_EQ(copy->engine(), "onnx");
    EXPECT_EQ(copy->input_shape(), first.input_shape());
    EXPECT_EQ(cv::norm(copy->forward(input), expected, cv::NORM_INF), 0.0);
    // Its own buffers: a pass of the copy leaves the first network's result as it was.
    copy->forward(transformer(first.input_shape()).preprocess("data", cv::Mat(32, 32, CV_8UC3, cv::Scalar(0, 0, 255))));
    EXPECT_EQ(cv::norm(first.forward(input), expected, cv::NORM_INF), 0.0);
  }
}

TEST_F(network, broken_or_missing_files_are_errors_naming_them) {
  net_dir tmp;
  // Cut after 100000 bytes, so the file opens but its message ends too early to parse.
  const std::string truncated = tmp.file("truncated.caffemodel", fixtures::slurp(cifar.caffemodel).substr(0, 100000));
  const std::string garbage = tmp.file("garbage.prototxt", "layer { name: 'data' type: ");
  // A valid network whose input is called "img", for the last case. It loads as a file but lacks
  // the "data" input.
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
  // Every part in named must occur in the message. Where both files are listed the fault may lie
  // in either or in their combination, so the message has to give both names.
  for (const auto& c : cases) {
    const std::string message = error_of([&] { net(c.prototxt, c.caffemodel, c.data_size); });
    for (const auto& part : c.named) EXPECT_NE(message.find(part), std::string::npos) << part << "\n in: " << message;
  }
}

TEST(transformer, subtracts_the_mean_per_plane_without_swap_or_scale) {
  transformer t({1, 3, 4, 5});
  cv::Mat image(4, 5, CV_8UC3, cv::Scalar(0, 0, 0));
  // Row 2, column 3 of a 4 x 5 image lies at 2 * 5 + 3 = 13 in a plane. With unequal sides and an
  // off-diagonal pixel, exchanged rows and columns would show.
  image.at<cv::Vec3b>(2, 3) = {10, 20, 30};
  cv::Mat blob = t.preprocess("data", image);
  ASSERT_EQ(blob.type(), CV_32F);
  ASSERT_EQ(blob.dims, 4);
  EXPECT_EQ(std::vector<int>(blob.size.p, blob.size.p + 4), (std::vector<int>{1, 3, 4, 5}));
  // blob is captured by reference, so the same lambda reads the new blob after the second
  // preprocess.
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
  // 5 x 4 has as many pixels as 4 x 5, so height and width must be checked separately and not by
  // their product.
  EXPECT_THROW(t.preprocess("data", cv::Mat(5, 4, CV_8UC3)), error);
  EXPECT_THROW(t.preprocess("data", cv::Mat(4, 5, CV_8UC1)), error);
  EXPECT_THROW(t.preprocess("data", cv::Mat(4, 5, CV_32FC3)), error);
  EXPECT_THROW(t.set_transpose("data", {0, 1, 2}), error);
}

// A host with a module search path, recording what the library logs.
class path_host : public fixtures::capture_host {
 public:
  // The second entry holds an apostrophe, so the logged list has to switch to double quotes for
  // it, as Python prints such strings.
  std::vector<std::string> module_search_path() override { return {"/opt/caffe/python", "it's"}; }
};

// Installs a recording host with the debug threshold for one scope. The guard keeps its own
// pointer to the host, so a test can read the recorded lines directly.
struct path_host_guard {
  std::shared_ptr<path_host> host = std::make_shared<path_host>();
  path_host_guard() {
    ::cls_pred::set_host(host);
    ::cls_pred::set_log_threshold(log_level::debug);
  }
  // The host and threshold are global to the library. Resetting them here, even when an assertion
  // returns early, keeps later tests from logging into this one.
  ~path_host_guard() {
    ::cls_pred::set_host(nullptr);
    ::cls_pred::set_log_threshold(log_level::warning);
  }
};

// Builds the predictor from command-line options without calling init_caffe, so a test can still
// change arguments before anything is loaded. Extra options go after the standard ones.
std::shared_ptr<::cls_pred::cls_pred> predictor(const fixtures::shared_model& m, std::vector<std::string> extra = {}) {
  std::vector<std::string> a = {"--def", m.prototxt, "--net", m.caffemodel, "--data_size",
                                std::to_string(m.data_size), "--force_cpu", "1"};
  a.insert(a.end(), extra.begin(), extra.end());
  return std::make_shared<::cls_pred::cls_pred>(fixtures::config(m.labels, {}), a);
}

// Writes a .npy file of the given shape and returns its path. value receives the flat index with
// the last dimension running fastest, so for 3 x h x w the plane is i / (h * w).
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
  // A plane has 256 * 256 = 65536 values, so the two thresholds give planes 0, 1 and 2 the
  // constants 104, 117 and 123.
  const std::string mean = planes_file(tmp, "mean.npy", {3, 256, 256}, [](std::size_t i) {
    return i < 65536 ? 104.f : i < 2 * 65536 ? 117.f : 123.f;
  });
  auto p = predictor(cifar, {"--mean", mean});
  // The guard comes after the predictor, so the recorded lines are those of init_caffe and not of
  // the construction.
  path_host_guard g;
  p->init_caffe();
  EXPECT_EQ(g.host->texts(log_level::debug),
            (std::vector<std::string>{fmt::format("(In process {}) init caffe net for cls pred", ::getpid()),
                                      "['/opt/caffe/python', \"it's\"]", "[104.0, 117.0, 123.0]"}));
  // Exactly three lines in all, so nothing was logged at another level either.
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
  // The same addresses show that neither object was built again. Equal settings alone would not
  // tell.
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
  // The string "1" is refused although the integer 1 is accepted, and the message names the
  // option.
  p->set_arg("force_cpu", std::string("1"));
  EXPECT_NE(error_of([&] { p->init_caffe(); }).find("force_cpu"), std::string::npos);
  // None of the failed selections changed the device, so the CPU chosen by the first call still
  // holds.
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
  // The network and transformer are stored before the mean is applied, so a bad mean leaves both
  // in place.
  ASSERT_NE(p->_caffe_net, nullptr);
  ASSERT_NE(p->_transformer, nullptr);
  EXPECT_FALSE(p->_transformer->mean().has_value());
  // The second call finds a loaded network and does not read the mean file again, so it succeeds.
  // From then on preprocess subtracts no mean.
  EXPECT_NO_THROW(p->init_caffe());
  EXPECT_FALSE(p->_transformer->mean().has_value());
}

TEST_F(network, init_caffe_retries_a_load_that_failed_and_names_bad_options) {
  net_dir tmp;
  auto p = predictor(cifar);
  p->set_arg("caffemodel", tmp / "absent.caffemodel");
  EXPECT_NE(error_of([&] { p->init_caffe(); }).find(tmp / "absent.caffemodel"), std::string::npos);
  // A failed load leaves both pointers null, and that is what lets the next call try again.
  EXPECT_EQ(p->_caffe_net, nullptr);
  EXPECT_EQ(p->_transformer, nullptr);
  p->set_arg("caffemodel", cifar.caffemodel);
  p->init_caffe();
  EXPECT_NE(p->_caffe_net, nullptr);

  // An empty prototxt or caffemodel is reported by its command-line option, --def or --net, and
  // the others by their field names. data_size is refused both for zero and for a string.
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
    // Each case gets a new predictor, so one bad option cannot hide the next and no earlier load
    // makes init_caffe skip its checks.
    auto q = predictor(cifar);
    q->set_arg(c.option, c.v);
    const std::string message = error_of([&] { q->init_caffe(); });
    EXPECT_NE(message.find(c.named), std::string::npos) << c.option << ": " << message;
  }
}

// A network with no weights whose output is the softmax of the per-channel averages of its input.
TEST_F(network, data_size_227_shapes_the_input_and_the_transformer) {
  net_dir tmp;
  // The pooling window is as large as the input, so each plane shrinks to one average and the
  // output has three values.
  caffe_writer::network({1, 3, 227, 227})
      .add_pooling("gap", caffe_writer::pool_method::ave, 227, 227)
      .add_softmax()
      .write(tmp / "gap.prototxt", tmp / "gap.caffemodel");
  auto p = std::make_shared<::cls_pred::cls_pred>(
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
  // The constant planes average to 1, 2 and 3, so the expected probabilities are about 2.718 /
  // 30.193 = 0.090 for the first and 20.086 / 30.193 = 0.665 for the last.
  const double z = std::exp(1.0) + std::exp(2.0) + std::exp(3.0);
  EXPECT_NEAR(prob.at<float>(0, 0), std::exp(1.0) / z, 1e-6);
  EXPECT_NEAR(prob.at<float>(0, 2), std::exp(3.0) / z, 1e-6);
}

// Global average pooling "gap" then softmax "prob": reading "gap" gives each plane's average of
// the preprocessed input, so the transformer's settings show in the network's own output.
struct gap_net {
  std::string prototxt, caffemodel;
  // The paths are set first and then written to. The file names are fixed, so a second gap_net in
  // the same directory would overwrite the first, and networks of other shapes need their own
  // net_dir.
  gap_net(const net_dir& tmp, int channels, int size) : prototxt(tmp / "gap.prototxt"), caffemodel(tmp / "gap.caffemodel") {
    caffe_writer::network({1, channels, size, size})
        .add_pooling("gap", caffe_writer::pool_method::ave, size, size)
        .add_softmax()
        .write(prototxt, caffemodel);
  }
  // Settings go in through set_arg after construction and take effect at the first init_caffe. The
  // label count has to follow the outputs: one for a grey network, otherwise three.
  std::shared_ptr<::cls_pred::cls_pred> predictor(int channels, int size, const params_dict& settings,
                                                std::vector<std::string> extra = {}) const {
    std::vector<std::string> a = {"--def", prototxt, "--net", caffemodel, "--data_size", std::to_string(size),
                                  "--force_cpu", "1"};
    a.insert(a.end(), extra.begin(), extra.end());
    const std::vector<std::string> classes = channels == 1 ? std::vector<std::string>{"grey"}
                                                           : std::vector<std::string>{"c0", "c1", "c2"};
    auto p = std::make_shared<::cls_pred::cls_pred>(fixtures::config(classes, {}), a);
    for (const auto& [k, v] : settings) p->set_arg(k, v);
    return p;
  }
};

// Runs init_caffe itself, so the first call on a predictor also loads it. The row is copied out
// before the matrix goes away.
std::vector<float> output_row(::cls_pred::cls_pred& p, const cv::Mat& image) {
  p.init_caffe();
  const cv::Mat out = p._caffe_net->forward(p._transformer->preprocess("data", image));
  return std::vector<float>(out.ptr<float>(0), out.ptr<float>(0) + out.cols);
}

TEST(transformer, swaps_then_subtracts_then_scales) {
  cv::Mat image(2, 3, CV_8UC3);
  // Blue varies with x, green with y and red with both, so a mixed-up channel or axis changes the
  // values.
  for (int y = 0; y < 2; ++y)
    for (int x = 0; x < 3; ++x) image.at<cv::Vec3b>(y, x) = {uchar(10 + x), uchar(20 + y), uchar(30 + x + y)};
  const auto at = [](const cv::Mat& blob, int c, int y, int x) { return blob.ptr<float>(0, c)[y * 3 + x]; };

  transformer t({1, 3, 2, 3});
  t.set_channel_swap("data", {2, 1, 0});
  t.set_mean("data", {1, 2, 3});  // in the network's order: red first
  t.set_input_scale("data", 0.5);
  cv::Mat blob = t.preprocess("data", image);
  for (int y = 0; y < 2; ++y)
    for (int x = 0; x < 3; ++x) {
      // At y = 1, x = 2 this is (33 - 1) * 0.5 = 16. Scaling before the subtraction would give
      // 15.5, so the order shows.
      EXPECT_EQ(at(blob, 0, y, x), (30 + x + y - 1) * 0.5f);
      EXPECT_EQ(at(blob, 1, y, x), (20 + y - 2) * 0.5f);
      EXPECT_EQ(at(blob, 2, y, x), (10 + x - 3) * 0.5f);
    }

  // A per-pixel mean replaces the per-channel one: one value per element, after the swap.
  const int shape[] = {1, 3, 2, 3};
  cv::Mat mean(4, shape, CV_32F);
  for (int i = 0; i < 18; ++i) mean.ptr<float>()[i] = static_cast<float>(i);
  t.set_mean_image("data", mean);
  // Setting a per-pixel mean clears the per-channel one, so the two are never subtracted together.
  EXPECT_FALSE(t.mean().has_value());
  blob = t.preprocess("data", image);
  // Element (c, y, x) of the mean holds c * 6 + y * 3 + x, which is 5 at (0, 1, 2) and 12 at (2,
  // 0, 0).
  EXPECT_EQ(at(blob, 0, 1, 2), (33 - 5) * 0.5f);
  EXPECT_EQ(at(blob, 2, 0, 0), (10 - 12) * 0.5f);
  EXPECT_EQ(mean.ptr<float>()[5], 5.0f);  // the mean itself is not changed by the subtraction

  // A grey network takes OpenCV's grey value of each pixel; swapping means nothing there.
  transformer g({1, 1, 2, 3});
  g.set_channel_swap("data", {2, 1, 0});
  // Three values are given, but the single plane uses only the first.
  g.set_mean("data", {4, 0, 0});
  g.set_input_scale("data", 0.25);
  cv::Mat grey;
  // The expected grey comes from OpenCV itself, so its weights and rounding match and the
  // comparison can be exact.
  cv::cvtColor(image, grey, cv::COLOR_BGR2GRAY);
  blob = g.preprocess("data", image);
  ASSERT_EQ(std::vector<int>(blob.size.p, blob.size.p + 4), (std::vector<int>{1, 1, 2, 3}));
  for (int y = 0; y < 2; ++y)
    for (int x = 0; x < 3; ++x) EXPECT_EQ(at(blob, 0, y, x), (grey.at<uchar>(y, x) - 4) * 0.25f);

  // This is a valid permutation but is refused all the same.
  EXPECT_THROW(t.set_channel_swap("data", {1, 0, 2}), error);
  // 3 x 2 holds as many values as 2 x 3, so the shape is compared and not only the size.
  EXPECT_THROW(t.set_mean_image("data", cv::Mat(4, std::array<int, 4>{1, 3, 3, 2}.data(), CV_32F)), error);
  EXPECT_THROW(transformer({1, 2, 2, 3}), error);
}

TEST(transformer, divides_each_channel_by_its_std_after_the_mean_as_torchvision_normalises) {
  cv::Mat image(2, 3, CV_8UC3);
  for (int y = 0; y < 2; ++y)
    for (int x = 0; x < 3; ++x) image.at<cv::Vec3b>(y, x) = {uchar(10 + 40 * x), uchar(200 - 50 * y), uchar(255 * y)};
  const auto at = [](const cv::Mat& blob, int c, int y, int x) { return blob.ptr<float>(0, c)[y * 3 + x]; };
  // torchvision's ImageNet figures: (x / 255 - mean) / std in R, G, B.
  const double mean[3] = {0.485, 0.456, 0.406}, sd[3] = {0.229, 0.224, 0.225};
  transformer t({1, 3, 2, 3});
  t.set_channel_swap("data", {2, 1, 0});
  // Pixels run from 0 to 255, so the mean and std are multiplied by 255 instead of scaling the
  // input: (x - 255 m) / (255 s) equals (x / 255 - m) / s.
  t.set_mean("data", {mean[0] * 255, mean[1] * 255, mean[2] * 255});
  t.set_std("data", {sd[0] * 255, sd[1] * 255, sd[2] * 255});
  const cv::Mat blob = t.preprocess("data", image);
  for (int y = 0; y < 2; ++y)
    for (int x = 0; x < 3; ++x) {
      // The image is stored blue first while the blob is red first after the swap, so channel c of
      // the network is bgr[2 - c].
      const cv::Vec3b bgr = image.at<cv::Vec3b>(y, x);
      for (int c = 0; c < 3; ++c)
        EXPECT_NEAR(at(blob, c, y, x), (bgr[2 - c] / 255.0 - mean[c]) / sd[c], 1e-6) << c << " " << y << " " << x;
    }
  // With a scale and a per-pixel mean: ((x - mean) * scale) / std.
  transformer u({1, 3, 2, 3});
  const int shape[] = {1, 3, 2, 3};
  cv::Mat pixel_mean(4, shape, CV_32F, cv::Scalar(100));
  u.set_mean_image("data", pixel_mean);
  u.set_input_scale("data", 0.5);
  u.set_std("data", {2, 4, 8});
  const cv::Mat b = u.preprocess("data", image);
  EXPECT_FLOAT_EQ(at(b, 0, 0, 1), (50 - 100) * 0.5f / 2);
  EXPECT_FLOAT_EQ(at(b, 1, 1, 0), (150 - 100) * 0.5f / 4);
  EXPECT_FLOAT_EQ(at(b, 2, 1, 2), (255 - 100) * 0.5f / 8);
  // A std divides, so zero is refused, and so is a negative value. One bad channel is enough.
  EXPECT_THROW(u.set_std("data", {1, 0, 1}), error);
  EXPECT_THROW(u.set_std("data", {1, -2, 1}), error);
}

TEST(softmax, each_row_sums_to_one_without_overflow) {
  // exp(1001) is beyond even a double, so a direct quotient would be infinity over infinity.
  // Relative to the row's largest value the middle entry is 1 / (1 + 2 / e), about 0.576. The last
  // row checks that equal negative inputs share evenly.
  cv::Mat m = (cv::Mat_<float>(3, 3) << 1, 2, 3, 1000, 1001, 1000, -5, -5, -5);
  softmax_rows(m);
  const double z = std::exp(1.0) + std::exp(2.0) + std::exp(3.0);
  EXPECT_NEAR(m.at<float>(0, 0), std::exp(1.0) / z, 1e-7);
  EXPECT_NEAR(m.at<float>(0, 2), std::exp(3.0) / z, 1e-7);
  EXPECT_NEAR(m.at<float>(1, 1), 1 / (1 + 2 * std::exp(-1.0)), 1e-7);
  EXPECT_NEAR(m.at<float>(1, 0), m.at<float>(1, 2), 0);
  for (int c = 0; c < 3; ++c) EXPECT_NEAR(m.at<float>(2, c), 1.0 / 3, 1e-7);
}

TEST(network_settings, init_caffe_applies_order_mean_values_scale_output_and_softmax) {
  net_dir tmp;
  const gap_net gap(tmp, 3, 8);
  const cv::Mat image(8, 8, CV_8UC3, cv::Scalar(10, 20, 30));
  // Nothing set: the planes as read, through the softmax "prob".
  auto plain = gap.predictor(3, 8, {});
  const std::vector<float> prob = output_row(*plain, image);
  const double z = std::exp(10.0) + std::exp(20.0) + std::exp(30.0);
  EXPECT_NEAR(prob[0], std::exp(10.0) / z, 1e-7);
  EXPECT_NEAR(prob[2], std::exp(30.0) / z, 1e-6);

  auto p = gap.predictor(3, 8, {{channel_order_field, "RGB"}, {mean_values_field, "1,2,3"}, {input_scale_field, 0.5},
                                {output_blob_field, "gap"}});
  // The swap gives 30, 20, 10, the means leave 29, 18, 7, and half of these are the expected
  // values. The means are therefore in the network's order, with 1 belonging to red.
  EXPECT_EQ(output_row(*p, image), (std::vector<float>{14.5f, 9.0f, 3.5f}));
  // One value for every channel.
  p = gap.predictor(3, 8, {{mean_values_field, std::int64_t{10}}, {output_blob_field, "gap"}});
  EXPECT_EQ(output_row(*p, image), (std::vector<float>{0.0f, 10.0f, 20.0f}));
  // The softmax added to "gap" gives what the definition's own "prob" gives.
  p = gap.predictor(3, 8, {{output_blob_field, "gap"}, {output_softmax_field, "True"}});
  const std::vector<float> added = output_row(*p, image);
  for (int c = 0; c < 3; ++c) EXPECT_NEAR(added[c], prob[c], 1e-7);

  // An output the definition lacks names those it has; the load is retried next time.
  p = gap.predictor(3, 8, {{output_blob_field, "pool_final"}});
  // The whole message is compared, so a change to its wording has to be made here too.
  EXPECT_EQ(error_of([&] { p->init_caffe(); }),
            "network definition '" + gap.prototxt +
                "' has no output 'pool_final'; its outputs: prob (option output_blob names the layer to read)");
  // The missing output counts as a failed load, so no network is stored.
  EXPECT_EQ(p->_caffe_net, nullptr);
  // Too many mean values for the network's channels.
  p = gap.predictor(3, 8, {{mean_values_field, "1,2"}});
  EXPECT_NE(error_of([&] { p->init_caffe(); }).find("option mean_values holds 2 values, but the network takes 3 channels"),
            std::string::npos);
}

TEST(network_settings, per_pixel_means_are_centre_cropped_and_grey_networks_take_one_channel) {
  net_dir tmp;
  const gap_net gap(tmp, 3, 8);
  // A 3 x 11 x 10 mean image: 5 inside the centre 8 x 8 window (rows 1..8, columns 1..8), 100 outside.
  const std::string mean = planes_file(tmp, "pixel.npy", {3, 11, 10}, [](std::size_t i) {
    // A row has 10 values and a plane 110, so i / 10 % 11 is the row and i / 110 the plane. The
    // window starts at (11 - 8) / 2 = 1 and (10 - 8) / 2 = 1. Inside it the planes hold 5, 6 and
    // 7, so the subtraction also shows which plane meets which channel.
    const std::size_t y = i / 10 % 11, x = i % 10;
    return y >= 1 && y <= 8 && x >= 1 && x <= 8 ? 5.f + static_cast<float>(i / 110) : 100.f;
  });
  const cv::Mat image(8, 8, CV_8UC3, cv::Scalar(10, 20, 30));
  auto p = gap.predictor(3, 8, {{mean_mode_field, "pixel"}, {output_blob_field, "gap"}, {channel_order_field, "RGB"}},
                         {"--mean", mean});
  EXPECT_EQ(output_row(*p, image), (std::vector<float>{30 - 5.f, 20 - 6.f, 10 - 7.f}));
  // Per channel, the same file is averaged whole.
  p = gap.predictor(3, 8, {{output_blob_field, "gap"}}, {"--mean", mean});
  p->init_caffe();
  // 64 of the 110 values are 5 and 46 are 100, an average of about 44.7. A mean of the centre
  // window alone would be exactly 5.
  EXPECT_GT((*p->_transformer->mean())[0], 5.0);
  // Smaller than the input: an error naming both sizes.
  const std::string small = planes_file(tmp, "small.npy", {3, 7, 12}, [](std::size_t) { return 1.f; });
  p = gap.predictor(3, 8, {{mean_mode_field, "pixel"}}, {"--mean", small});
  const std::string message = error_of([&] { p->init_caffe(); });
  EXPECT_NE(message.find("mean file '" + small + "': its mean image is 7 x 12 (height x width), smaller than the "
                         "network input 8 x 8 (data_size)"),
            std::string::npos)
      << message;

  // One declared channel: the grey image, a one-plane mean file, one mean value.
  net_dir grey_dir;
  // A directory of its own, because gap_net writes the same file names each time and the
  // three-channel network's files must stay.
  const gap_net grey(grey_dir, 1, 8);
  const std::string grey_mean = planes_file(grey_dir, "grey.npy", {1, 8, 8}, [](std::size_t) { return 2.f; });
  p = grey.predictor(1, 8, {{output_blob_field, "gap"}, {input_scale_field, 0.5}}, {"--mean", grey_mean});
  cv::Mat expected_grey;
  cv::cvtColor(image, expected_grey, cv::COLOR_BGR2GRAY);
  // The grey value of (10, 20, 30) is 22, so the result is (22 - 2) * 0.5 = 10.
  EXPECT_EQ(output_row(*p, image), std::vector<float>{(expected_grey.at<uchar>(0, 0) - 2.f) * 0.5f});
  EXPECT_EQ(p->_caffe_net->input_shape(), (std::array<int, 4>{1, 1, 8, 8}));
  p = grey.predictor(1, 8, {{output_blob_field, "gap"}, {mean_values_field, "1,2,3"}});
  EXPECT_NE(error_of([&] { p->init_caffe(); }).find("the network takes 1 channel: give 1 or 1"), std::string::npos);
  // A three-plane mean does not fit a grey network.
  p = grey.predictor(1, 8, {}, {"--mean", mean});
  EXPECT_NE(error_of([&] { p->init_caffe(); }).find("expected 1 channel first (1 x height x width), got shape (3, 11, 10)"),
            std::string::npos);

  // Neither grey nor colour.
  net_dir two;
  const gap_net two_planes(two, 2, 8);
  // The network is constructed directly, without a predictor, so the refusal comes from the load
  // itself and is based on the declared input shape.
  EXPECT_NE(error_of([&] { net(two_planes.prototxt, two_planes.caffemodel, 8); })
                .find("declares its input 'data' 1 x 2 x 8 x 8: only 1 (grey) or 3 (colour) channels"),
            std::string::npos);
}

}  // namespace
