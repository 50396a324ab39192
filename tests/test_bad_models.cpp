// Model files from many sources: every broken definition, weights or mean file, and every model
// that does not fit its configuration, is an error naming the file and the fault; never a crash.
// A missing weights file is the one failure reported by value (the image fails, the run goes on).
#include <gtest/gtest.h>
#include <opencv2/imgcodecs.hpp>

#include <fstream>
#include <random>

#include "caffe_writer/mean_file.h"
#include "caffe_writer/network.h"
#include "cls_pred/cls_pred.h"
#include "fixtures/capture.h"
#include "fixtures/files.h"
#include "fixtures/tool_process.h"

using namespace cls_pred;
namespace fs = std::filesystem;
using fixtures::slurp;

namespace {

// Builds small networks, damages their files or pairs them wrongly, and checks the text of the
// error that comes back. The table test writes all its files first, then passes each combination
// to a helper that loads the model, predicts one 8 x 8 image and returns the message. The second
// test runs over a folder of images, once with weights that were never there and once with a
// subclass that deletes them after the first image. Constant weights are enough, since no score is
// checked.
std::vector<float> weights(std::size_t n) { return std::vector<float>(n, 0.01f); }

// The inner product takes the whole 3 x 8 x 8 input, 192 values, for each output, so 2 outputs
// need 384 weights and 3 need 576. The default blob names are the ones the predictor looks for;
// passing another name gives a model that is sound in itself but lacks the expected input or
// output.
caffe_writer::network tiny(int outputs, const std::string& input = "data", const std::string& output = "prob") {
  caffe_writer::network n({1, 3, 8, 8}, input);
  n.add_inner_product("ip", outputs, weights(outputs * 3 * 8 * 8));
  n.add_softmax(output);
  return n;
}

// The standard fixes the sequence of mt19937 for a given seed, so a failing case repeats with the
// same bytes. The bytes may include NUL, so the text must be handled by its size.
std::string garbage(std::size_t n, unsigned seed) {
  std::mt19937 g(seed);
  std::string s(n, '\0');
  for (auto& c : s) c = char(g());
  return s;
}

// One row of the table. Each string in named must appear somewhere in the message, so a row can
// ask for both the file and the fault, or for two files when either may be to blame.
struct model_case {
  std::string what;
  std::string prototxt, caffemodel;
  std::vector<std::string> classes{"a", "b"};
  std::vector<std::string> extra;      // more options
  std::vector<std::string> named;      // the message names these
};

// Loading and predicting share one try block, so it does not matter which of the two raises the
// error. Only the library's error type is caught; any other exception escapes and fails the test.
// A run without error returns a fixed text that the good model's check compares with.
std::string error_of(const model_case& c) {
  fixtures::host_guard g;
  std::vector<std::string> a = {"--def", c.prototxt, "--net", c.caffemodel, "--data_size", "8", "--force_cpu", "1"};
  // The extra options go after the standard ones, so a case may repeat --data_size; the expected
  // "got 0" relies on the later value winning over the 8.
  a.insert(a.end(), c.extra.begin(), c.extra.end());
  try {
    auto p = ::cls_pred::cls_pred::make(fixtures::config(c.classes, {}), a);
    p->pred_img(cv::Mat(8, 8, CV_8UC3, cv::Scalar(1, 2, 3)));
  } catch (const error& e) {
    return e.what();
  }
  return "(no error)";
}

TEST(bad_models, every_broken_model_is_an_error_naming_the_file_and_the_fault) {
  fixtures::scratch_dir dir("bad_models");
  const auto at = [&](const std::string& name) { return (dir.path / name).string(); };
  tiny(2).write(at("good.prototxt"), at("good.caffemodel"));
  // The definition with 3 outputs is later paired with the weights for 2: it asks for 576 values
  // where the file holds 384.
  tiny(3).write(at("three.prototxt"), at("three.caffemodel"));
  tiny(2, "img").write(at("no_data.prototxt"), at("no_data.caffemodel"));
  tiny(2, "data", "out").write(at("no_prob.prototxt"), at("no_prob.caffemodel"));
  const std::string proto = slurp(at("good.prototxt")), weights_bytes = slurp(at("good.caffemodel"));
  dir.write("empty.prototxt", "");
  dir.write("empty.caffemodel", "");
  dir.write("cut.prototxt", proto.substr(0, proto.size() / 2));
  dir.write("cut.caffemodel", weights_bytes.substr(0, weights_bytes.size() / 2));
  dir.write("garbage.prototxt", garbage(600, 1));
  dir.write("garbage.caffemodel", garbage(3000, 2));
  dir.write("text.caffemodel", proto);  // a definition given as the weights
  const std::string good_p = at("good.prototxt"), good_w = at("good.caffemodel");
  // Each of these means holds exactly as many values as its shape needs, here 4 x 64 = 256, so the
  // layout is the only thing wrong with it.
  caffe_writer::write_npy(at("mean4.npy"), {4, 8, 8}, std::vector<float>(4 * 64, 1.0f));
  caffe_writer::write_npy(at("mean_hwc.npy"), {8, 8, 3}, std::vector<float>(3 * 64, 1.0f));
  caffe_writer::write_npy(at("mean2d.npy"), {8, 8}, std::vector<float>(64, 1.0f));
  caffe_writer::write_npy(at("mean4d.npy"), {1, 3, 8, 8}, std::vector<float>(3 * 64, 1.0f));
  // The data alone takes 192 x 4 = 768 bytes, so a file of 140 bytes must fall short of what its
  // header promises.
  dir.write("mean_cut.npy", caffe_writer::npy_float32({3, 8, 8}, std::vector<float>(3 * 64, 1.0f)).substr(0, 140));  // header and part of the data

  const std::vector<model_case> cases = {
      {"missing definition", at("absent.prototxt"), good_w, {}, {}, {at("absent.prototxt"), "does not exist"}},
      {"definition is a folder", dir.path.string(), good_w, {}, {}, {dir.path.string(), "is a directory"}},
      {"empty definition", at("empty.prototxt"), good_w, {}, {}, {at("empty.prototxt")}},
      {"empty weights", good_p, at("empty.caffemodel"), {}, {}, {at("empty.caffemodel")}},
      {"cut definition", at("cut.prototxt"), good_w, {}, {}, {at("cut.prototxt")}},
      {"cut weights", good_p, at("cut.caffemodel"), {}, {}, {at("cut.caffemodel")}},
      {"garbage definition", at("garbage.prototxt"), good_w, {}, {}, {at("garbage.prototxt")}},
      {"garbage weights", good_p, at("garbage.caffemodel"), {}, {}, {at("garbage.caffemodel")}},
      {"text as weights", good_p, at("text.caffemodel"), {}, {}, {at("text.caffemodel")}},
      {"layers do not match the weights", at("three.prototxt"), good_w, {}, {}, {at("three.prototxt"), good_w}},
      {"no input data", at("no_data.prototxt"), at("no_data.caffemodel"), {}, {}, {at("no_data.prototxt"), "no input 'data'"}},
      {"no output prob", at("no_prob.prototxt"), at("no_prob.caffemodel"), {}, {}, {at("no_prob.prototxt"), "no output 'prob'"}},
      {"more outputs than class names", good_p, good_w, {"a"}, {}, {"2 outputs", "only 1 names"}},
      {"data_size 0", good_p, good_w, {}, {"--data_size", "0"}, {"data_size", "got 0"}},
      {"data_size negative", good_p, good_w, {}, {"--data_size", "-8"}, {"data_size", "got -8"}},
      {"data_size the definition cannot take", good_p, good_w, {}, {"--data_size", "9"}, {good_p, "check data_size"}},
      {"missing mean file", good_p, good_w, {}, {"--mean", at("absent.npy")}, {at("absent.npy")}},
      {"mean of 4 channels", good_p, good_w, {}, {"--mean", at("mean4.npy")}, {at("mean4.npy"), "3 channels first"}},
      {"mean laid out H x W x C", good_p, good_w, {}, {"--mean", at("mean_hwc.npy")}, {at("mean_hwc.npy"), "3 channels first"}},
      {"2-D mean", good_p, good_w, {}, {"--mean", at("mean2d.npy")}, {at("mean2d.npy"), "3-D"}},
      {"4-D mean", good_p, good_w, {}, {"--mean", at("mean4d.npy")}, {at("mean4d.npy"), "3-D"}},
      {"cut mean", good_p, good_w, {}, {"--mean", at("mean_cut.npy")}, {at("mean_cut.npy"), "truncated data"}},
      {"mean file that is a model", good_p, good_w, {}, {"--mean", good_w}, {good_w, "bad magic"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const std::string message = error_of(c);
    for (const auto& part : c.named) EXPECT_NE(message.find(part), std::string::npos) << part << "\n in: " << message;
  }
  // The good model itself goes through.
  EXPECT_EQ(error_of({"good", good_p, good_w, {"a", "b"}, {}, {}}), "(no error)");
}

/// Removes the weights file after the first predicted image.
struct weights_vanish : ::cls_pred::cls_pred {
  // The path is set on the object after it is made, and must be set before the run starts, since
  // the hook deletes whatever it names.
  explicit weights_vanish(std::shared_ptr<model_config> c) : cls_pred(std::move(c)) {}
  std::string weights;
  // fs::remove returns false for a file that is already gone instead of throwing, so a further
  // call of this hook does no harm.
  void after_pred_file(const det_dict&) override { fs::remove(weights); }
};

TEST(bad_models, missing_weights_stop_the_run_at_its_start_and_fail_each_image_later) {
  fixtures::scratch_dir dir("no_weights");
  const std::string prototxt = (dir.path / "m.prototxt").string(), weights_file = (dir.path / "m.caffemodel").string();
  tiny(2).write(prototxt, weights_file);
  fs::create_directories(dir.path / "imgs");
  for (const char* n : {"x.jpg", "y.jpg", "z.jpg"})
    cv::imwrite((dir.path / "imgs" / n).string(), cv::Mat(8, 8, CV_8UC3, cv::Scalar(1, 2, 3)));
  const auto options = [&](const std::string& net) {
    return std::vector<std::string>{"--def", prototxt, "--net", net, "--data_size", "8", "--force_cpu", "1", "--img_dir",
                                    (dir.path / "imgs").string(), "--pred_dir", (dir.path / "out").string()};
  };
  fixtures::host_guard g;
  // Absent from the start: the network cannot load, the run does not begin and touches nothing.
  const std::string absent = (dir.path / "absent.caffemodel").string();
  // This stands outside the try block: making the predictor must succeed even though the weights
  // are absent, and the error must come from the run itself.
  auto first = ::cls_pred::cls_pred::make(fixtures::config({"a", "b"}, {}), options(absent));
  try {
    first->pred_file();
    ADD_FAILURE() << "no error";
  } catch (const error& e) {
    EXPECT_NE(std::string(e.what()).find(absent), std::string::npos) << e.what();
  }
  // The missing output folder shows that the weights are loaded before any result directory is
  // created.
  EXPECT_FALSE(fs::exists(dir.path / "out"));

  // Gone in the middle of a run: each later image fails by value and the run goes on.
  auto p = ::cls_pred::cls_pred::make<weights_vanish>(fixtures::config({"a", "b"}, {}), options(weights_file));
  p->weights = weights_file;
  ASSERT_NO_THROW(p->pred_file());
  const auto errors = g.host->texts(log_level::error);
  // Of the three images, the first is predicted while the weights are still there, and the other
  // two each report the missing file once.
  EXPECT_EQ(std::count(errors.begin(), errors.end(), weights_file + " not exist!"), 2);
  EXPECT_EQ(std::count_if(errors.begin(), errors.end(), [](const std::string& l) { return l.find("Failed!") != std::string::npos; }), 2);
  // The header and the row of the one image that succeeded; the failed images add no row.
  EXPECT_EQ(fixtures::lines_of(slurp(dir.path / "out" / "imgs" / "detail.csv")).size(), 2u);
}

}  // namespace
