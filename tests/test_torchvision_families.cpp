// Every torchvision classification family as PyTorch exports it (Debian's python3-torch and
// python3-torchvision, weights set to trained-like random values by
// tests/python/torchvision_export.py) on engine native, against ONNX Runtime and PyTorch's own
// logits on the same preprocessed photos. The exports are cached in the build tree, one folder a
// family, opset, batch form and size (and version of the exporter), so a second run exports
// nothing.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <tuple>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "cls_pred/network/net.h"
#include "fixtures/files.h"
#include "fixtures/onnx_runtime.h"
#include "fixtures/shared_models.h"
#include "fixtures/tool_process.h"

namespace fs = std::filesystem;
using namespace cls_pred;

namespace {

struct family_case {
  std::string family;
  int opset;
  bool dynamic;  ///< the batch axis left open (dynamic_axes), else fixed at 1
  int size;      ///< the input's height and width
};

void PrintTo(const family_case& c, std::ostream* os) {
  *os << c.family << " at opset " << c.opset << (c.dynamic ? ", dynamic batch, " : ", fixed batch, ") << c.size << " x "
      << c.size;
}

// The smallest input each family takes whole: the CNNs at 64 x 64 (96 for Inception v3, whose
// stem needs more), AlexNet and VGG at 224 (their adaptive pooling to 6 x 6 and 7 x 7 exports only
// from a map that divides into it), Swin at 224 (its windows of 7 over a map of 7 x 7), ViT at 112.
int size_of(const std::string& family) {
  if (family == "alexnet" || family == "vgg11" || family == "swin_t") return 224;
  if (family == "vit_b_16") return 112;
  if (family == "inception_v3") return 96;
  return 64;
}

const std::vector<std::string>& families() {
  static const std::vector<std::string> all = {
      "resnet18",         "resnext50_32x4d", "wide_resnet50_2", "densenet121",     "googlenet",
      "inception_v3",     "mobilenet_v2",    "mobilenet_v3_large", "mobilenet_v3_small", "efficientnet_b0",
      "efficientnet_v2_s", "mnasnet1_0",     "regnet_x_400mf",  "regnet_y_400mf",  "shufflenet_v2_x1_0",
      "convnext_tiny",    "vit_b_16",        "swin_t",          "squeezenet1_1",   "alexnet",
      "vgg11"};
  return all;
}

// Every family at opset 13 with a fixed batch; small families whose exports change with the
// opset (Clip's bounds as inputs from 11, HardSwish from 14, Split's sizes as an input from 13) at
// every opset PyTorch 1.13 writes, with both batch forms; the transformers' LayerNormalization
// (opset 17) against its decomposition (before), and Swin's shape arithmetic at both batch forms,
// on fewer cases as their files are large (above 100 MB each).
std::vector<family_case> cases() {
  std::vector<family_case> all;
  for (const auto& f : families()) all.push_back({f, 13, false, size_of(f)});
  for (const char* f : {"resnet18", "mobilenet_v3_large", "efficientnet_b0", "shufflenet_v2_x1_0"})
    for (int opset = 11; opset <= 17; ++opset)
      for (bool dynamic : {false, true})
        if (opset != 13 || dynamic) all.push_back({f, opset, dynamic, size_of(f)});
  for (const auto& [f, opset, dynamic] : std::vector<std::tuple<std::string, int, bool>>{
           {"convnext_tiny", 11, false}, {"convnext_tiny", 17, false}, {"convnext_tiny", 17, true}, {"vit_b_16", 17, false},
           {"swin_t", 11, false}, {"swin_t", 17, false}, {"swin_t", 17, true}})
    all.push_back({f, opset, dynamic, size_of(f)});
  return all;
}

const char* const python = "/usr/bin/python3";

fs::path exporter() { return fs::path(CLS_PRED_SOURCE_DIR) / "tests" / "python" / "torchvision_export.py"; }

// The photos: the first three are the input, the next five calibrate the BatchNorms.
std::vector<std::string> photos() {
  std::vector<std::string> paths;
  const std::string dir = fixtures::shared_images("imagenet_sample");
  for (const auto& [name, label] : fixtures::shared_labels("imagenet_sample")) {
    paths.push_back(dir + "/" + name);
    if (paths.size() == 8) break;
  }
  return paths;
}

struct export_files {
  fs::path dir;
  int images = 0, classes = 0;
  cv::Mat input, torch;  ///< images x 3 x size x size, images x classes
};

cv::Mat floats(const fs::path& file, std::vector<int> shape) {
  const std::string bytes = fixtures::slurp(file);
  cv::Mat m(static_cast<int>(shape.size()), shape.data(), CV_32F);
  if (bytes.size() != m.total() * sizeof(float)) throw std::runtime_error(file.string() + " is not of the size expected");
  std::memcpy(m.ptr<float>(), bytes.data(), bytes.size());
  return m;
}

// The export of `c`, made now unless the build tree holds it (from this version of the exporter).
export_files exported(const family_case& c) {
  const std::string script = fixtures::slurp(exporter());
  // Another build tree of the same sources (the clang and sanitizer builds) may share the
  // exports of the first instead of making gigabytes of its own.
  const char* shared = std::getenv("CLS_PRED_TORCHVISION_EXPORTS");
  const fs::path root = shared && *shared ? fs::path(shared) : fs::path(CLS_PRED_BINARY_DIR) / "torchvision_exports";
  export_files e;
  e.dir = root / fmt::format("{}_opset{}_{}_{}_{:x}", c.family, c.opset, c.dynamic ? "dynamic" : "fixed", c.size,
                             std::hash<std::string>{}(script) & 0xffffffu);
  if (!fs::exists(e.dir / "meta.json")) {
    fs::create_directories(root);
    // Exports of the same case by an earlier exporter go.
    const std::string stem = e.dir.filename().string();
    const std::string prefix = stem.substr(0, stem.rfind('_') + 1);
    for (const auto& old : fs::directory_iterator(root)) {
      const std::string name = old.path().filename().string();
      if (name.rfind(prefix, 0) == 0 && name.find('.') == std::string::npos && name != stem) {
        std::error_code ignored;
        fs::remove_all(old.path(), ignored);
      }
    }
    std::vector<std::string> argv = {python, exporter().string(), c.family, std::to_string(c.opset),
                                     c.dynamic ? "dynamic" : "fixed", std::to_string(c.size), e.dir.string()};
    for (const auto& p : photos()) argv.push_back(p);
    const fixtures::tool_result r = fixtures::run_program(argv, root, {{"OMP_NUM_THREADS", "2"}});
    if (r.status != 0 || !fs::exists(e.dir / "meta.json"))
      throw std::runtime_error("the export failed (status " + std::to_string(r.status) + "): " + r.err);
  }
  const nlohmann::json meta = nlohmann::json::parse(fixtures::slurp(e.dir / "meta.json"));
  e.images = meta.at("images").get<int>();
  e.classes = meta.at("classes").get<int>();
  e.input = floats(e.dir / "input.f32", {e.images, 3, c.size, c.size});
  e.torch = floats(e.dir / "torch.f32", {e.images, e.classes});
  return e;
}

// The largest differences of `got` from `want` over the images: probabilities, and logits
// relative to each image's largest logit.
std::pair<double, double> differences(const cv::Mat& got, const cv::Mat& want);

cv::Mat probabilities(cv::Mat logits) {
  cv::Mat p = logits.clone();
  softmax_rows(p);
  return p;
}

int top1(const cv::Mat& row) {
  cv::Point at;
  cv::minMaxLoc(row, nullptr, nullptr, nullptr, &at);
  return at.x;
}

// Same top-1 on every image, probabilities within `tolerance`, logits within `tolerance` of the
// largest logit's magnitude (a relative measure that a logit near 0 does not blow up).
void expect_equal(const cv::Mat& got, const cv::Mat& want, const std::string& what, double tolerance = 1e-4) {
  ASSERT_EQ(got.rows, want.rows) << what;
  ASSERT_EQ(got.cols, want.cols) << what;
  const cv::Mat pg = probabilities(got), pw = probabilities(want);
  for (int i = 0; i < got.rows; ++i) {
    EXPECT_EQ(top1(got.row(i)), top1(want.row(i))) << what << ", image " << i;
    EXPECT_LE(cv::norm(pg.row(i), pw.row(i), cv::NORM_INF), tolerance) << what << ", image " << i;
    const double scale = cv::norm(want.row(i), cv::NORM_INF);
    EXPECT_LE(cv::norm(got.row(i), want.row(i), cv::NORM_INF), tolerance * scale) << what << ", image " << i;
  }
}

std::pair<double, double> differences(const cv::Mat& got, const cv::Mat& want) {
  const cv::Mat pg = probabilities(got), pw = probabilities(want);
  double prob = 0, logit = 0;
  for (int i = 0; i < got.rows; ++i) {
    prob = std::max(prob, cv::norm(pg.row(i), pw.row(i), cv::NORM_INF));
    logit = std::max(logit, cv::norm(got.row(i), want.row(i), cv::NORM_INF) / cv::norm(want.row(i), cv::NORM_INF));
  }
  return {prob, logit};
}

// The figures of a run, in the test's XML report (--gtest_output=xml): what each engine gave.
void record(const std::string& key, const cv::Mat& got, const cv::Mat& want) {
  const auto [prob, logit] = differences(got, want);
  ::testing::Test::RecordProperty(key, fmt::format("probabilities {:.2g}, logits {:.2g}", prob, logit));
}

class torchvision_family : public ::testing::TestWithParam<family_case> {};

TEST_P(torchvision_family, runs_on_native_as_on_onnx_runtime_and_pytorch) {
  const family_case& c = GetParam();
  std::string reason;
  if (!fixtures::have_shared(&reason)) GTEST_SKIP() << reason;
  if (const std::string missing = fixtures::onnx_runtime_missing(); !missing.empty()) GTEST_SKIP() << missing;
  if (!fs::exists(python)) GTEST_SKIP() << "the export needs Debian's python3-torch in " << python;
  const export_files e = exported(c);
  const std::string model = (e.dir / "model.onnx").string();

  // The reference chain first: ONNX Runtime runs PyTorch's export as PyTorch runs the model (to
  // within the float rounding of other kernels, which over EfficientNet v2's 170 convolutions
  // reaches 5e-4 in a probability).
  const auto ort = fixtures::run_onnx_runtime(fixtures::slurp(model), {{"image", e.input}}, {"logits"}, c.dynamic ? 0 : 1);
  ASSERT_EQ(ort.size(), 1u);
  const cv::Mat ort_logits = ort[0].blob.reshape(1, e.images);
  expect_equal(ort_logits, e.torch, "ONNX Runtime against PyTorch", 2e-3);
  record("onnx_runtime_vs_pytorch", ort_logits, e.torch);
  // Nothing folded away: the photos are told apart.
  EXPECT_GT(cv::norm(e.torch.row(0), e.torch.row(1), cv::NORM_INF), 0.5);

  net native("", model, c.size, {}, "native");
  cv::Mat got(e.images, e.classes, CV_32F);
  for (int i = 0; i < e.images; ++i) {
    const cv::Range one[] = {cv::Range(i, i + 1), cv::Range::all(), cv::Range::all(), cv::Range::all()};
    native.forward(e.input(one).clone()).reshape(1, 1).copyTo(got.row(i));
  }
  record("native_vs_onnx_runtime", got, ort_logits);
  record("native_vs_pytorch", got, e.torch);
  // EfficientNet v2's 170 convolutions, summed in another order by oneDNN's depthwise kernel than
  // by ONNX Runtime's, part by up to 1.4e-4 in a probability (where ONNX Runtime and PyTorch part
  // by 4.5e-4); every other family stays within 1e-4.
  expect_equal(got, ort_logits, "engine native against ONNX Runtime", c.family == "efficientnet_v2_s" ? 2e-4 : 1e-4);
  expect_equal(got, e.torch, "engine native against PyTorch", 2e-3);
}

INSTANTIATE_TEST_SUITE_P(torchvision, torchvision_family, ::testing::ValuesIn(cases()),
                         [](const ::testing::TestParamInfo<family_case>& info) {
                           const family_case& c = info.param;
                           return fmt::format("{}_opset{}_{}_batch", c.family, c.opset, c.dynamic ? "dynamic" : "fixed");
                         });

}  // namespace
