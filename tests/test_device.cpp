// Device selection: errors for devices that do not exist, the OpenCL path on a real model, and
// OpenCV's silent fall-back to the CPU.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <optional>

#include <opencv2/core/ocl.hpp>
#include <opencv2/dnn.hpp>
#include <opencv2/imgcodecs.hpp>

#include "cls_pred/cls_pred.h"
#include "cls_pred/network/device.h"
#include "cls_pred/network/engine.h"
#include "fixtures/capture.h"
#include "fixtures/error_of.h"
#include "fixtures/shared_models.h"

using namespace cls_pred;
using fixtures::error_of;

namespace {

// Checks how the device mode is chosen, what happens when the choice cannot be met, and that
// results agree between devices. The mode and the environment variables belong to the whole
// process, so tests set a known mode first or restore what they changed, and the variables must be
// in place before OpenCV reads them. The fall-back test needs a process in which OpenCV has read
// nothing yet, so it starts this same program again and runs a test that is registered only there.
// Tests that need a device or the shared model skip themselves without one.
int opencl_device_count() {
  if (!cv::ocl::haveOpenCL()) return 0;
  std::vector<cv::ocl::PlatformInfo> platforms;
  cv::ocl::getPlatfomsInfo(platforms);
  int n = 0;
  for (auto& p : platforms) n += p.deviceNumber();
  return n;
}

TEST(device, devices_that_do_not_exist_are_errors_and_keep_the_mode) {
  // Starts from a known mode, so that the checks below can tell that a failed set_mode_gpu left it
  // unchanged.
  set_mode_cpu();
  for (int id : {-1, 99}) {
    const std::string message = error_of([&] { set_mode_gpu(id); });
    EXPECT_NE(message.find("no GPU device " + std::to_string(id)), std::string::npos) << message;
    EXPECT_NE(message.find("pass --force_cpu 1 to run on the CPU"), std::string::npos) << message;
    EXPECT_TRUE(current_device().cpu);
    EXPECT_EQ(current_device_name(), "CPU");
  }
}

// Sets an environment variable for one test and restores it afterwards.
struct env_setting {
  std::string name;
  // Empty when the variable was not set at all. The destructor then removes it, which is not the
  // same as setting it to an empty text.
  std::optional<std::string> before;
  // The old value is copied before setenv runs, as the pointer from getenv may no longer be valid
  // once the variable changes.
  env_setting(std::string n, const char* v) : name(std::move(n)) {
    if (const char* b = std::getenv(name.c_str())) before = b;
    ::setenv(name.c_str(), v, 1);
  }
  ~env_setting() {
    if (before) ::setenv(name.c_str(), before->c_str(), 1); else ::unsetenv(name.c_str());
  }
};

// Classifies real CIFAR-10 images with the predictor's own transformer and network.
cv::Mat probabilities(::cls_pred::cls_pred& p, const std::vector<cv::Mat>& images) {
  // Called on each use, so that options changed with set_arg since the last call take effect
  // before the network runs.
  p.init_caffe();
  cv::Mat all;
  // push_back appends the output as a new row, so row i belongs to image i and two runs over the
  // same images can be compared entry by entry.
  for (const auto& image : images) all.push_back(p._caffe_net->forward(p._transformer->preprocess("data", image)));
  return all;
}

std::vector<int> top1(const cv::Mat& probs) {
  std::vector<int> best;
  for (int r = 0; r < probs.rows; ++r) {
    cv::Point at;
    // In a single row, the x of the maximum's position is the column, and so the class index.
    cv::minMaxLoc(probs.row(r), nullptr, nullptr, nullptr, &at);
    best.push_back(at.x);
  }
  return best;
}

// The OpenCV engine these tests are about: the default, unless it is native, which has no GPU.
std::string opencv_engine() { return default_engine() == "native" ? "caffe" : default_engine(); }

TEST(device, opencl_runs_a_real_model_with_the_cpu_verdicts) {
  std::string reason;
  if (!fixtures::have_shared(&reason)) GTEST_SKIP() << reason;
  // Before OpenCV reads them (at its first OpenCL network): PoCL's CPU device stands in for a GPU.
  const env_setting allow_all("OPENCV_DNN_OPENCL_ALLOW_ALL_DEVICES", "1");
  const env_setting device("OPENCV_OPENCL_DEVICE", ":CPU:0");
  // Counted after both variables are set. Device ids start at 0, so this number is also the first
  // id that does not exist, which the test uses further down.
  const int devices = opencl_device_count();
  if (devices == 0) GTEST_SKIP() << "no OpenCL device (install pocl-opencl-icd)";

  const auto m = fixtures::load_shared_model("cifar10_quick_bgr");
  std::vector<cv::Mat> images;
  const auto labels = fixtures::shared_labels("cifar10");
  for (std::size_t i = 0; i < 40 && i < labels.size(); ++i)
    images.push_back(cv::imread(fixtures::shared_images("cifar10") + "/" + labels[i].first));
  auto p = std::make_shared<::cls_pred::cls_pred>(
      fixtures::config(m.labels, {}), std::vector<std::string>{"--def", m.prototxt, "--net", m.caffemodel, "--mean",
                                                               m.mean_file, "--data_size", "32", "--force_cpu", "1"});
  // Set before the first init_caffe, so that the network is built with an engine that can use a
  // device.
  p->set_arg(engine_field, opencv_engine());
  const cv::Mat cpu = probabilities(*p, images);
  EXPECT_TRUE(current_device().cpu);

  p->set_arg("force_cpu", std::int64_t{0});
  p->set_arg("gpu_id", std::int64_t{0});
  const cv::Mat opencl = probabilities(*p, images);
  EXPECT_EQ(current_device(), (device_selection{false, 0}));
  EXPECT_EQ(current_device_name().rfind("OpenCL device 0: ", 0), 0u) << current_device_name();
  EXPECT_EQ(top1(opencl), top1(cpu));
  // The norm is the largest difference of any single probability, so one value that is off by 1e-4
  // or more fails the test.
  EXPECT_LT(cv::norm(opencl, cpu, cv::NORM_INF), 1e-4);

  // With one device, id 0 is valid and id 1 must be refused. The refusal has to leave device 0
  // selected, not fall back to the CPU.
  p->set_arg("gpu_id", std::int64_t{devices});
  EXPECT_NE(error_of([&] { p->init_caffe(); }).find("no GPU device " + std::to_string(devices)), std::string::npos);
  EXPECT_EQ(current_device(), (device_selection{false, 0}));

  p->set_arg("force_cpu", std::int64_t{1});
  // Back on the CPU the probabilities must equal the first run exactly; the tolerance above is for
  // a different device only.
  EXPECT_EQ(cv::norm(probabilities(*p, images), cpu, cv::NORM_INF), 0.0);
  EXPECT_EQ(current_device_name(), "CPU");
}

// Run in a child process, where OpenCV has not yet read its OpenCL settings.
constexpr const char* child_variable = "CLS_PRED_DEVICE_FALLBACK_CHILD";

// Derived by hand instead of written with TEST, which would register it in ordinary runs too,
// where OpenCV may have read its settings already.
class fallback_child : public ::testing::Test {
  void TestBody() override {
    const auto m = fixtures::load_shared_model("cifar10_quick_bgr");
    const cv::Mat zeros(std::vector<int>{1, 3, 32, 32}, CV_32F, cv::Scalar(0));
    // OpenCV reads OPENCV_DNN_OPENCL_ALLOW_ALL_DEVICES once; let it see it unset, as in a process
    // that turned it on too late.
    ::unsetenv("OPENCV_DNN_OPENCL_ALLOW_ALL_DEVICES");
    ::setenv("OPENCV_OPENCL_DEVICE", ":CPU:0", 1);
    cv::dnn::Net raw = cv::dnn::readNetFromCaffe(m.prototxt, m.caffemodel);
    raw.setPreferableTarget(cv::dnn::DNN_TARGET_OPENCL);
    raw.setInput(zeros, "data");
    raw.forward("prob");
    // Confirms the starting point: OpenCL was asked for, yet the layer sits on the CPU. If that
    // did not hold, the rest would prove nothing.
    ASSERT_EQ(raw.getLayer(raw.getLayerId("prob"))->preferableTarget, cv::dnn::DNN_TARGET_CPU);

    ::setenv("OPENCV_DNN_OPENCL_ALLOW_ALL_DEVICES", "1", 1);
    // The variable is 1 by now, but OpenCV keeps the answer it read during the forward pass above,
    // so this network will be put on the CPU as well.
    net n(m.prototxt, m.caffemodel, 32, {}, opencv_engine());
    // Succeeds, because the device does exist. That the network does not run on it comes to light
    // only in apply_device.
    set_mode_gpu(0);
    ASSERT_FALSE(current_device().cpu);
    const std::string message = error_of([&] { n.apply_device(); });
    EXPECT_NE(message.find("on the CPU instead of OpenCL device 0"), std::string::npos) << message;
    EXPECT_NE(message.find(m.prototxt), std::string::npos) << message;
    EXPECT_TRUE(current_device().cpu);
    EXPECT_EQ(current_device_name(), "CPU");
    // After the error the network must still be usable in CPU mode; 10 is the number of classes.
    EXPECT_EQ(n.forward(zeros).cols, 10);
  }
};

// The initializer runs before main, and so before GoogleTest collects the tests to run. The
// variable's presence counts, not its value; without it no test named device_child exists.
const bool fallback_child_registered = [] {
  if (std::getenv(child_variable))
    ::testing::RegisterTest("device_child", "fallback", nullptr, nullptr, __FILE__, __LINE__,
                            []() -> ::testing::Test* { return new fallback_child; });
  return true;
}();

TEST(device, opencv_falling_back_to_the_cpu_is_an_error_and_leaves_cpu_mode) {
  std::string reason;
  if (!fixtures::have_shared(&reason)) GTEST_SKIP() << reason;
  if (opencl_device_count() == 0) GTEST_SKIP() << "no OpenCL device (install pocl-opencl-icd)";
  // The link leads to the running program itself, so the child has the same tests and is found
  // wherever the build put it.
  const std::string self = std::filesystem::read_symlink("/proc/self/exe").string();
  // env -u removes a value inherited from the caller, which would spoil the child's starting
  // point. 2>&1 sends error output through the same pipe, so that it shows up in the failure
  // message.
  const std::string command = std::string("env -u OPENCV_DNN_OPENCL_ALLOW_ALL_DEVICES ") + child_variable + "=1 '" +
                              self + "' --gtest_filter=device_child.fallback 2>&1";
  FILE* child = ::popen(command.c_str(), "r");
  ASSERT_NE(child, nullptr);
  std::string output;
  char buffer[4096];
  while (std::size_t n = std::fread(buffer, 1, sizeof buffer, child)) output.append(buffer, n);
  // The output is read to its end first, since a child with a full pipe would block while pclose
  // waits for it.
  EXPECT_EQ(::pclose(child), 0) << output;
  // Status 0 is not enough: GoogleTest also returns 0 when the filter matches no test. This line
  // shows that the child test really ran.
  EXPECT_NE(output.find("[  PASSED  ] 1 test"), std::string::npos) << output;
}

// The native engine runs on the CPU alone: GPU mode is an error naming the network and the way
// to the CPU, never a silent CPU run; back in CPU mode it runs.
TEST(device, gpu_mode_with_engine_native_is_an_error_naming_the_cpu_option) {
  std::string reason;
  if (!fixtures::have_shared(&reason)) GTEST_SKIP() << reason;
  const env_setting allow_all("OPENCV_DNN_OPENCL_ALLOW_ALL_DEVICES", "1");
  const env_setting device("OPENCV_OPENCL_DEVICE", ":CPU:0");
  if (opencl_device_count() == 0) GTEST_SKIP() << "no OpenCL device (install pocl-opencl-icd)";
  const auto m = fixtures::load_shared_model("cifar10_quick_bgr");
  net n(m.prototxt, m.caffemodel, 32, {}, "native");
  const cv::Mat zeros(std::vector<int>{1, 3, 32, 32}, CV_32F, cv::Scalar(0));
  set_mode_gpu(0);
  // The network was built without complaint; the refusal comes when it is run in GPU mode.
  const std::string message = error_of([&] { n.forward(zeros); });
  // Done before the checks, as the mode outlives this test, and the last line needs the CPU.
  set_mode_cpu();
  EXPECT_NE(message.find("engine native runs on the CPU only, not on OpenCL device 0"), std::string::npos) << message;
  EXPECT_NE(message.find("option force_cpu 1 selects the CPU"), std::string::npos) << message;
  EXPECT_NE(message.find(m.prototxt), std::string::npos) << message;
  EXPECT_EQ(n.forward(zeros).cols, 10);
}

// Engine native, the default, runs on the CPU only: GPU mode without a chosen engine loads with
// OpenCV's engine, which runs there; chosen, native stays an error (above).
TEST(device, gpu_mode_without_a_chosen_engine_loads_with_opencvs_engine) {
  std::string reason;
  if (!fixtures::have_shared(&reason)) GTEST_SKIP() << reason;
  const env_setting allow_all("OPENCV_DNN_OPENCL_ALLOW_ALL_DEVICES", "1");
  const env_setting device("OPENCV_OPENCL_DEVICE", ":CPU:0");
  const env_setting no_choice(engine_env, "");  // empty: the build's default
  if (opencl_device_count() == 0) GTEST_SKIP() << "no OpenCL device (install pocl-opencl-icd)";
  const auto m = fixtures::load_shared_model("cifar10_quick_bgr");
  const std::vector<std::string> options{"--def", m.prototxt, "--net", m.caffemodel, "--mean", m.mean_file,
                                         "--data_size", "32", "--force_cpu", "0", "--gpu", "0"};
  {
    ::cls_pred::cls_pred p(fixtures::config(m.labels, {}), options);
    p.init_caffe();
    ASSERT_TRUE(p._caffe_net);
    EXPECT_EQ(p._caffe_net->engine(), ::cls_pred::opencv_engine());
    EXPECT_FALSE(current_device().cpu);
  }
  set_mode_cpu();
  ::cls_pred::cls_pred p(fixtures::config(m.labels, {}), options);
  p.set_arg("force_cpu", std::int64_t{1});
  p.init_caffe();
  EXPECT_EQ(p._caffe_net->engine(), "native");
}

}  // namespace
