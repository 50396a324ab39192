// The command-line tool, run as a real process: model configuration files, its own options,
// exit statuses, a real model end to end, and the embedded demo.
#include <algorithm>
#include <filesystem>
#include <map>
#include <sstream>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <opencv2/dnn.hpp>
#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>

#include "cls_pred/network/mean_file.h"
#include "cls_pred/setup/option_table.h"
#include "fixtures/files.h"
#include "fixtures/shared_models.h"
#include "fixtures/tool_process.h"

namespace fs = std::filesystem;
using fixtures::lines_of;
using fixtures::slurp;
using fixtures::temp_dir;
using testing::HasSubstr;
using testing::Not;

namespace {

// Starts the built tool as a separate process and judges it by exit status, its two output streams
// and the files it leaves behind. The tests here expect status 2 with a usage line for a mistake
// on the command line, and status 1 for a bad configuration or a run that cannot go on. Each test
// makes its own temp_dir for configurations, copies and results, so none depends on another's
// files. The end-to-end test writes a configuration, lets the tool classify linked images, reads
// detail.csv back through read_detail and checks the verdicts against a direct OpenCV run.
const std::string tool = fixtures::tool_path();

fixtures::tool_result cls_pred_tool(const std::vector<std::string>& args, const temp_dir& scratch) {
  return fixtures::run_tool(args, scratch.path);
}

TEST(cli, help_version_and_usage_errors) {
  temp_dir t;
  ASSERT_TRUE(fs::exists(tool)) << tool << " is not built";
  auto help = cls_pred_tool({"--help"}, t);
  EXPECT_EQ(help.status, 0) << help.err;
  for (const std::string flag : {"--model_config FILE", "--log_level LEVEL", "--version"})
    EXPECT_THAT(help.out, HasSubstr(flag));
  // The loop walks the option table, so a newly added option is covered without a change here. The
  // space after the flag matters: without it, a flag that is the beginning of a longer one would
  // pass even if its own help line were gone.
  for (const auto& o : cls_pred::option_table()) {
    EXPECT_THAT(help.out, HasSubstr(o.flag + " ")) << o.flag;
    if (!o.help.empty()) {
      EXPECT_THAT(help.out, HasSubstr(o.help)) << o.flag;
    }
  }

  auto version = cls_pred_tool({"--version"}, t);
  EXPECT_EQ(version.status, 0);
  // An exact comparison, line end included, so any extra output on standard output fails the test.
  // The macro must be a string literal, as it is joined with its neighbours at compile time.
  EXPECT_EQ(version.out, "cls_pred " CLS_PRED_VERSION "\n");

  // Shared by the cases below, so that what goes wrong in them lies in the options and not in the
  // configuration.
  const std::string config = t.write("m.json", R"({"classes": ["a", "b"], "thresholds": {"a": 0.5}})").string();
  const std::string images = t.path.string();
  struct usage_case {
    std::vector<std::string> args;
    std::string names;  // what the message must point at
  };
  // An option that is absent must be named just like one that is wrong: with a configuration but
  // no --img_dir, the message has to say --img_dir.
  for (const auto& c : std::vector<usage_case>{
           {{}, "--model_config"},
           {{"--model_config"}, "--model_config"},
           {{"--model_config", config, "--log_level", "loud"}, "--log_level"},
           {{"--model_config", config}, "--img_dir"},
           {{"--model_config", config, "--img_dir", images, "--bogus", "1"}, "--bogus"},
           {{"--model_config", config, "--img_dir", images, "--data_size", "big"}, "--data_size"},
           {{"--model_config", config, "--img_dir", images, "--gpu_id", "1"}, "--gpu_id"},
       }) {
    auto r = cls_pred_tool(c.args, t);
    EXPECT_EQ(r.status, 2) << c.names << ": " << r.err;
    EXPECT_THAT(r.err, HasSubstr("usage: cls_pred")) << c.names;
    EXPECT_THAT(r.err, HasSubstr(c.names)) << r.err;
  }
}

TEST(cli, the_front_loads_no_image_library_and_hands_other_commands_to_the_full_tool) {
  // merge, eval and tune run in the front, which must not start with OpenCV's tree of libraries.
  temp_dir tmp("front");
  // ldd prints the libraries the loader would bring in, indirect ones included, so a heavy library
  // pulled in by another one is caught too.
  const auto libs = fixtures::run_program({"/usr/bin/ldd", fixtures::tool_path()}, tmp.path);
  ASSERT_EQ(libs.status, 0) << libs.err;
  // These are beginnings of library names: "libopencv" matches libopencv_core, libopencv_dnn and
  // their versioned files alike.
  for (const char* heavy : {"libopencv", "libdnnl", "libprotobuf", "libonnx", "libX11"})
    EXPECT_THAT(libs.out, Not(HasSubstr(heavy)));
  // Without the full tool at its place, other commands fail naming it; the front's own still run.
  const fs::path alone = tmp.path / "bin" / "cls_pred";
  // The front looks for the full tool in libexec/cls_pred beside its own bin folder. Copied into a
  // bin folder under tmp, it finds no such neighbour, whatever the real build contains.
  fs::create_directories(alone.parent_path());
  fs::copy_file(fixtures::tool_path(), alone);
  const auto version = fixtures::run_program({alone.string(), "--version"}, tmp.path);
  EXPECT_EQ(version.status, 1);
  // The message shows the path with symbolic links resolved, so the expected one must be resolved
  // as well. canonical fails on a path that does not exist, which is why it is applied to tmp.path
  // alone and the absent rest is appended afterwards.
  EXPECT_THAT(version.err, HasSubstr("cannot start " + (fs::canonical(tmp.path) / "libexec/cls_pred/cls_pred_full").string()));
  EXPECT_THAT(version.err, HasSubstr("the installation is incomplete"));
  const auto eval = fixtures::run_program({alone.string(), "eval", "--help"}, tmp.path);
  EXPECT_EQ(eval.status, 0) << eval.err;
  EXPECT_THAT(eval.out, HasSubstr("usage: cls_pred eval RESULT_DIR"));
}

TEST(cli, bad_model_config_is_an_error_naming_file_and_field) {
  temp_dir t;
  t.write("sub/gap.txt", "a\n\nb\n");
  // field is the part of the message that says where the trouble is, which for broken JSON is a
  // phrase and not a field name; detail is a word that tells one cause from another under the same
  // field.
  struct bad {
    std::string json, field, detail;
  };
  for (const auto& c : std::vector<bad>{
           {R"({"classes": ["a"], "thresholds": {"a": 0.5},)", "not valid JSON", "line"},
           {R"(["a", "b"])", "expected a JSON object", "array"},
           {R"({"thresholds": {}})", "\"classes\"", "\"labels\""},
           {R"({"classes": "a b", "thresholds": {}})", "\"classes\"", "list"},
           {R"({"classes": ["a"], "labels": "l.txt", "thresholds": {}})", "\"classes\"", "either"},
           {R"({"classes": ["a"]})", "\"thresholds\"", "missing"},
           {R"({"classes": ["a", "b"], "thresholds": {"a": 0.5, "b": "high"}})", "\"thresholds\"", "\"b\""},
           {R"({"classes": ["a"], "thresholds": {"c": 0.5}})", "\"thresholds\"", "\"c\" is not one of"},
           {R"({"classes": ["a"], "thresholds": {}, "default_threshold": "0.5"})", "\"default_threshold\"", "number"},
           {R"({"labels": "nowhere/labels.txt", "thresholds": {}})", "\"labels\"", "nowhere/labels.txt"},
           {R"({"labels": "gap.txt", "thresholds": {}})", "\"labels\"", "line 2 is empty"},
           {R"({"classes": ["a"], "thresholds": {}, "args": {"--gpu_id": 1}})", "\"args\"", "--gpu_id"},
           {R"({"classes": ["a"], "thresholds": {}, "args": {"--data_size": "big"}})", "\"args\"", "data_size"},
           {R"({"classes": ["a"], "thresholds": {}, "args": {"--def": ["a"]}})", "\"args\"", "--def"},
           {R"({"classes": ["a"], "threshold": {}})", "\"threshold\"", "unknown field"},
       }) {
    // Each round overwrites the same file, so the path in the expected message stays the same
    // while the content changes.
    const auto config = t.write("sub/model.json", c.json);
    auto r = cls_pred_tool({"--model_config", config.string(), "--img_dir", t.path.string()}, t);
    // The same bad value has a different status depending on its source: --data_size big typed on
    // the command line ends with 2, but inside the configuration's args it ends with 1.
    EXPECT_EQ(r.status, 1) << c.json << "\n" << r.err;
    EXPECT_THAT(r.err, HasSubstr("cls_pred: error: model config " + config.string() + ": ")) << c.json;
    EXPECT_THAT(r.err, HasSubstr(c.field)) << r.err;
    EXPECT_THAT(r.err, HasSubstr(c.detail)) << r.err;
  }
  // A configuration that is not there counts as a failed run with status 1, not as a usage error,
  // and the message must carry its path.
  auto missing = cls_pred_tool({"--model_config", (t.path / "none.json").string(), "--img_dir", "."}, t);
  EXPECT_EQ(missing.status, 1);
  EXPECT_THAT(missing.err, HasSubstr((t.path / "none.json").string()));
}

TEST(cli, config_args_come_first_with_paths_from_its_folder) {
  // The run stops at the missing network (exit 1), after the options have been logged.
  temp_dir t;
  // net.prototxt is relative and must come out under m/, while the absolute mean path must stay as
  // it is. The number and the boolean check that JSON values are turned into option values: true
  // has to appear as 'True'.
  const auto config = t.write("m/model.json", R"({"classes": ["a"], "thresholds": {}, "args": {
      "--def": "net.prototxt", "--mean": "/elsewhere/mean.npy", "--data_size": 32, "--save_img": true,
      "--crop_type": "center"}})");
  // The command line wins over the configuration: data_size is 32 there and 48 here, crop_type
  // center there and none here. imgs comes from the command line, so it is not moved into the
  // configuration's folder. The --model_config=FILE spelling is exercised as well.
  auto r = cls_pred_tool({"--log_level", "debug", "--model_config=" + config.string(), "--data_size", "48",
                          "--img_dir", "imgs", "--crop_type", "none"},
                         t);
  EXPECT_EQ(r.status, 1) << r.err;
  const auto lines = lines_of(r.err);
  // rfind with position 0 can match only at the start of the line, which makes it a test for a
  // prefix.
  auto options = std::find_if(lines.begin(), lines.end(), [](auto& l) { return l.rfind("DEBUG: Namespace(", 0) == 0; });
  // Must stop the test on failure, since the iterator is dereferenced below. It also proves that
  // lines is not empty, which lines.back() relies on.
  ASSERT_NE(options, lines.end()) << r.err;
  for (const std::string& field : {"prototxt='" + (t.path / "m" / "net.prototxt").string() + "'",
                                  std::string("mean_file='/elsewhere/mean.npy'"), std::string("data_size=48"),
                                  std::string("save_img='True'"), std::string("img_dir='imgs'"),
                                  std::string("crop_type='none'")})
    EXPECT_THAT(*options, HasSubstr(field));
  EXPECT_THAT(lines.back(), HasSubstr("cls_pred: error: ")) << r.err;

  // The same configuration without --log_level: debug lines must not appear unless asked for.
  auto quiet = cls_pred_tool({"--model_config", config.string(), "--img_dir", "imgs", "--crop_type", "none"}, t);
  EXPECT_EQ(quiet.status, 1);
  EXPECT_THAT(quiet.err, Not(HasSubstr("DEBUG:")));
}

/// detail.csv as rows of name and per-class value ("0" for a class without one).
struct detail_table {
  std::vector<std::string> classes;
  std::vector<std::pair<std::string, std::vector<double>>> rows;
};

// Splits at whitespace, so it suits image names without spaces. A header "name result cat dog"
// gives the classes cat and dog, and a row "x.jpg cat 0.9 0.1" gives x.jpg with the values 0.9 and
// 0.1; the result column is read and dropped. An empty file gives an empty table.
detail_table read_detail(const fs::path& path) {
  detail_table table;
  const auto lines = lines_of(slurp(path));
  if (lines.empty()) return table;
  std::istringstream header(lines[0]);
  std::string word;
  header >> word >> word;  // name result
  while (header >> word) table.classes.push_back(word);
  for (std::size_t i = 1; i < lines.size(); ++i) {
    std::istringstream row(lines[i]);
    std::string name, result;
    row >> name >> result;
    std::vector<double> values;
    // Stops at the end of the row or at the first text that is not a number. A damaged row
    // therefore comes out short, which the caller notices by comparing the number of values with
    // the number of labels.
    for (double v; row >> v;) values.push_back(v);
    table.rows.emplace_back(name, values);
  }
  return table;
}

// Returns the position of the largest value, the first one on a tie: {0.2, 0.5, 0.5} gives 1. An
// empty list gives -1, which must not be used as an index.
int argmax(const std::vector<double>& v) {
  return v.empty() ? -1 : static_cast<int>(std::max_element(v.begin(), v.end()) - v.begin());
}

TEST(cli, cifar10_quick_end_to_end) {
  std::string reason;
  if (!fixtures::have_shared(&reason)) GTEST_SKIP() << reason;
  const auto model = fixtures::load_shared_model("cifar10_quick_bgr");
  temp_dir t;
  // 30 images of each class, linked in, and one file that is no image.
  const fs::path images = t.path / "cifar";
  fs::create_directories(images);
  std::map<std::string, std::string> truth;
  // Counts the images seen per label. The check below compares before it adds, so counts 0 to 29
  // let 30 images through and later ones of that label are passed over.
  std::map<std::string, int> per_class;
  for (const auto& [file, label] : fixtures::shared_labels("cifar10"))
    if (per_class[label]++ < 30) {
      fs::create_symlink(fs::path(fixtures::shared_images("cifar10")) / file, images / file);
      truth[file] = label;
    }
  // The .jpg ending gets the file picked up as an image, and its content makes the decoding fail.
  // It must count as one failure without changing the exit status, and gets no row in detail.csv.
  t.write("cifar/zz_broken.jpg", "not a JPEG");
  // No class has a threshold of its own and the default is 0.0, so no probability is filtered out
  // and detail.csv holds the value of each class for the comparison below.
  const auto config = t.write("model.json", R"({"labels": ")" + model.dir + R"(/labels.txt", "thresholds": {},
      "default_threshold": 0.0, "index": 7, "args": {"--def": ")" + model.prototxt + R"(", "--net": ")" +
                                                model.caffemodel + R"(", "--mean": ")" + model.mean_file + R"(",
      "--data_size": 32, "--force_cpu": 1}})");

  auto r = cls_pred_tool({"--model_config", config.string(), "--img_dir", images.string(), "--pred_dir",
                          (t.path / "out").string()},
                         t);
  ASSERT_EQ(r.status, 0) << r.err;
  const auto err = lines_of(r.err);
  // Each line on standard error must carry a level prefix, so stray output from a library would
  // fail here.
  for (const auto& line : err)
    EXPECT_TRUE(line.rfind("INFO: ", 0) == 0 || line.rfind("ERROR: ", 0) == 0) << line;
  EXPECT_EQ(std::count_if(err.begin(), err.end(), [](auto& l) { return l.find("Failed!") != std::string::npos; }), 1);
  const auto out = lines_of(r.out);
  ASSERT_FALSE(out.empty());
  // 30 images for each of 10 classes plus the broken file make 301; the failed one is included in
  // the total.
  EXPECT_THAT(out.back(), HasSubstr("301 images in "));
  EXPECT_THAT(out.back(), HasSubstr("images/s, 1 failed"));

  const auto detail = read_detail(t.path / "out" / "cifar" / "detail.csv");
  EXPECT_EQ(detail.classes, model.labels);
  ASSERT_EQ(detail.rows.size(), truth.size());
  // The links were made in the order of the label list, so sorted rows show that the tool itself
  // orders them by name.
  EXPECT_TRUE(std::is_sorted(detail.rows.begin(), detail.rows.end(),
                             [](auto& a, auto& b) { return a.first < b.first; }));

  // The same images through plain OpenCV with the same preprocessing give the same verdicts.
  auto net = cv::dnn::readNetFromCaffe(model.prototxt, model.caffemodel);
  const cv::Vec3d mean = cls_pred::channel_means(cls_pred::read_mean_file(model.mean_file));
  int right = 0, agree = 0;
  for (const auto& [name, values] : detail.rows) {
    // Has to stop the test: the lines below index both the labels and the expected values with a
    // verdict taken from this row.
    ASSERT_EQ(values.size(), model.labels.size()) << name;
    const int verdict = argmax(values);
    right += model.labels[verdict] == truth[name];
    cv::Mat image = cv::imread((images / name).string()), input;
    cv::resize(image, input, cv::Size(32, 32));
    // Scale 1.0 keeps the pixel range, the empty size keeps 32 by 32, and the first false leaves
    // the channels in the blue, green, red order that imread delivers, which the means must follow
    // too.
    net.setInput(cv::dnn::blobFromImage(input, 1.0, cv::Size(), cv::Scalar(mean[0], mean[1], mean[2]), false, false));
    // reshape turns the output into a single row, so the position of a value is its class index,
    // as in detail.csv.
    const cv::Mat prob = net.forward("prob").reshape(1, 1);
    std::vector<double> expected(prob.begin<float>(), prob.end<float>());
    agree += argmax(expected) == verdict;
    EXPECT_NEAR(values[verdict], expected[verdict], 1e-4) << name;
  }
  const double accuracy = 100.0 * right / detail.rows.size();
  std::cout << "cifar10_quick_bgr through the tool: top-1 " << accuracy << " % (" << right << "/"
            << detail.rows.size() << ")\n";
  EXPECT_EQ(agree, static_cast<int>(detail.rows.size()));
  // With 300 images the two bounds admit 196 to 245 right answers.
  EXPECT_GT(accuracy, 65.0);
  EXPECT_LT(accuracy, 82.0);
}

TEST(cli, demo_classifies_its_own_pictures) {
  // run-demo with a build folder of its own whose bin/ is this build's.
  temp_dir t;
  // The script is handed the temporary folder as its build folder, so the results are found in
  // demo_out under it, while the programs come from the real build through the link.
  fs::create_directory_symlink(CLS_PRED_BINARY_DIR "/bin", t.path / "bin");
  auto r = fixtures::run_program({"/bin/sh", CLS_PRED_SOURCE_DIR "/scripts/run-demo", t.path.string()}, t.path);
  ASSERT_EQ(r.status, 0) << r.out << r.err;
  EXPECT_THAT(r.out, HasSubstr("demo: 40 of 40 pictures classified correctly"));
  const fs::path results = t.path / "demo_out" / "digits";
  EXPECT_THAT(r.out, HasSubstr(results.string()));
  for (const auto* sub : {"images_pred", "images_mark"}) {
    int jpegs = 0;
    // The comparison is exact and adds 0 or 1 per entry, so files with another ending do not
    // disturb the count of 40.
    for (const auto& e : fs::directory_iterator(results / sub)) jpegs += e.path().extension() == ".jpg";
    EXPECT_EQ(jpegs, 40) << sub;
  }
  EXPECT_TRUE(fs::exists(results / "summary.txt"));
}

}  // namespace
