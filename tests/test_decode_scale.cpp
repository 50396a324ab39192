// decode_scale through the tool: --decode_scale, the configuration's "input", run.json, and the
// one-line suggestion when the photos are much larger than what the network samples.
#include <fstream>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>
#include <opencv2/imgcodecs.hpp>

#include "fixtures/files.h"
#include "fixtures/tool_process.h"

namespace fs = std::filesystem;
using fixtures::slurp;
using testing::HasSubstr;
using testing::Not;

namespace {

// Writes three small JPEGs and a tiny model into a scratch directory, runs the tool on them as a
// separate process, and judges it by exit status, stderr and the files it leaves. Runs within one
// test share the same output directory, so run.json must be read after the run it belongs to and
// before the next.
struct photo_run {
  // Declared first because model and img_dir are initialised from its path, and members are
  // initialised in declaration order.
  fixtures::scratch_dir dir{"decode_scale"};
  fixtures::tiny_model model = fixtures::tiny_model::write(dir.path / "model");
  fs::path img_dir = dir.path / "photos";

  photo_run() {
    fs::create_directories(img_dir);
    // 64 x 48 against the tiny net's 8 x 8: 4 times and more on both sides.
    for (int i = 0; i < 3; ++i)
      cv::imwrite((img_dir / ("p" + std::to_string(i) + ".jpg")).string(),
                  cv::Mat(48, 64, CV_8UC3, cv::Scalar(200 - 40 * i, 40, 40 + 40 * i)));
  }
  // An empty config selects the model's own file. The extra options go after the fixed ones.
  std::vector<std::string> args(std::vector<std::string> extra = {}, const std::string& config = "") const {
    std::vector<std::string> a = {"--model_config", config.empty() ? model.config : config, "--img_dir",
                                  img_dir.string(), "--pred_dir", (dir.path / "out").string(), "--jobs", "1"};
    a.insert(a.end(), extra.begin(), extra.end());
    return a;
  }
  // Results land in a folder named after the image folder, here out/photos. A missing file makes
  // the parse throw, which fails the test.
  nlohmann::json run_json() const { return nlohmann::json::parse(slurp(dir.path / "out" / "photos" / "run.json")); }
  /// The tiny model's configuration with `input` as its "input".
  std::string config_with(const nlohmann::json& input) const {
    auto j = nlohmann::json::parse(slurp(model.config));
    j["input"] = input;
    const fs::path p = dir.path / "model" / "with_input.json";
    // The temporary stream closes at the end of this statement, so the file is complete before its
    // path is returned.
    std::ofstream(p) << j.dump();
    return p.string();
  }
};

std::size_t count_of(const std::string& text, const std::string& part) {
  std::size_t n = 0;
  for (auto at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) ++n;
  return n;
}

TEST(decode_scale_tool, full_by_default_suggests_auto_once_and_records_the_mode) {
  photo_run r;
  const auto full = fixtures::run_tool(r.args({"--log_level", "info"}), r.dir.path);
  ASSERT_EQ(full.status, 0) << full.err;
  // All three photos have the same size, so a hint given per image would count 3 here.
  EXPECT_EQ(count_of(full.err, "--decode_scale auto"), 1u) << full.err;
  // Against the 8 x 8 input the ratios are 64/8 = 8 and 48/8 = 6, both at least 4.
  EXPECT_THAT(full.err, HasSubstr("p0.jpg (64x48) is at least 4 times"));
  EXPECT_EQ(r.run_json()["decode_scale"], "full");

  const auto scaled = fixtures::run_tool(r.args({"--log_level", "info", "--decode_scale", "auto"}), r.dir.path);
  ASSERT_EQ(scaled.status, 0) << scaled.err;
  EXPECT_THAT(scaled.err, Not(HasSubstr("--decode_scale auto")));
  // The first run left "full" in this same file, so "auto" shows that the second run replaced it.
  EXPECT_EQ(r.run_json()["decode_scale"], "auto");
  EXPECT_THAT(slurp(r.dir.path / "out" / "photos" / "detail.csv"), HasSubstr("p0.jpg"));
}

TEST(decode_scale_tool, set_in_the_configuration_input_and_the_option_wins) {
  photo_run r;
  const std::string config = r.config_with({{"decode_scale", "auto"}});
  ASSERT_EQ(fixtures::run_tool(r.args({}, config), r.dir.path).status, 0);
  EXPECT_EQ(r.run_json()["decode_scale"], "auto");
  // The configuration still says auto, so "full" can only come from the option.
  ASSERT_EQ(fixtures::run_tool(r.args({"--decode_scale", "full"}, config), r.dir.path).status, 0);
  EXPECT_EQ(r.run_json()["decode_scale"], "full");
}

TEST(decode_scale_tool, a_wrong_mode_is_an_error_naming_it) {
  photo_run r;
  const auto bad_option = fixtures::run_tool(r.args({"--decode_scale", "half"}), r.dir.path);
  EXPECT_EQ(bad_option.status, 2);
  EXPECT_THAT(bad_option.err, HasSubstr("argument --decode_scale: invalid choice: 'half' (choose from full, auto)"));
  // A number rather than a wrong word, so the value's type is checked too.
  const auto bad_config = fixtures::run_tool(r.args({}, r.config_with({{"decode_scale", 2}})), r.dir.path);
  EXPECT_NE(bad_config.status, 0);
  EXPECT_THAT(bad_config.err, HasSubstr("decode_scale must be full or auto, got 2"));
  // Checked after both runs, which share this path: neither may create output before rejecting the
  // mode.
  EXPECT_FALSE(fs::exists(r.dir.path / "out"));
}

}  // namespace
