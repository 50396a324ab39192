// What a run checks before it starts and what it warns about: bad option values refused before
// the result folder is touched, switches that are taken as off, classes without a threshold, and
// values that do not convert named with where they came from.
#include <map>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <opencv2/imgcodecs.hpp>

#include "cls_pred/batch/run_checks.h"
#include "cls_pred/cls_pred.h"
#include "cls_pred/setup/option_table.h"
#include "fixtures/capture.h"
#include "fixtures/error_of.h"
#include "fixtures/files.h"
#include "fixtures/tool_process.h"

using namespace cls_pred;
namespace fs = std::filesystem;
using fixtures::error_of;
using testing::HasSubstr;
using testing::Not;

namespace {

using settings = std::vector<std::pair<std::string, value>>;

// Starts from the defaults, so a case lists only the options it changes and everything else keeps
// the value a plain run would see.
args with(const settings& s) {
  args a = default_args();
  for (const auto& [k, v] : s) a.set(k, v);
  return a;
}

// Turns the outcome into text that a table can compare: the message of an option_value_error, or
// "(no error)" when the check returns. Another exception type is not caught here and fails the
// test, so an expected refusal also pins the type. `image_package` is passed through; false stands
// for a host that replaced the package.
std::string check_error(const settings& s, bool image_package = true) {
  try {
    check_run_options(with(s), image_package);
  } catch (const option_value_error& e) {
    return e.what();
  }
  return "(no error)";
}

// Each row must fail in check_run_options itself, before an image is read. Rows cover wrong type,
// wrong spelling, out of range, and combinations that are only wrong together.
TEST(run_checks, values_the_image_package_would_refuse_for_every_image_are_refused_up_front) {
  struct bad_case {
    settings s;
    // Matched as a substring. Rows that give just an option name, such as "resize_w", leave the
    // wording of the message open.
    std::string named;
  };
  // Several rows lean on defaults: the rect row without a position is told "got -1 and -1", and
  // the multi row gets its refusal from a crop_num it never sets. The upper limit of splits_kernel
  // is splits_num itself, so 3 with 2 splits is refused with "give 1 to 2". The value 1 << 40 is a
  // valid 64-bit integer but does not fit in 32 bits.
  for (const auto& c : std::vector<bad_case>{
           {{{"crop_type", std::string("Multi")}}, "--crop_type \"Multi\" is not valid: give none, rect, center or multi"},
           {{{"crop_type", value{}}}, "--crop_type None"},
           {{{"crop_type", std::int64_t{1}}}, "crop_type"},
           {{{"crop_type", std::string("multi")}, {"crop_w", std::int64_t{4}}, {"crop_h", std::int64_t{4}}},
            "--crop_num 5 (corners and centre) or 10"},
           {{{"crop_type", std::string("center")}}, "needs --crop_w and --crop_h"},
           {{{"crop_type", std::string("center")}, {"crop_r", std::int64_t{101}}}, "--crop_r 101"},
           {{{"crop_type", std::string("center")}, {"crop_r", std::int64_t{50}}, {"crop_w", std::int64_t{3}}},
            "not both"},
           {{{"crop_type", std::string("rect")}, {"crop_w", std::int64_t{3}}, {"crop_h", std::int64_t{3}}},
            "--crop_x and --crop_y of 0 or more, got -1 and -1"},
           {{{"crop_type", std::string("rect")}, {"crop_x", std::int64_t{0}}, {"crop_y", std::int64_t{0}}},
            "--crop_w and --crop_h of at least 1 pixel"},
           {{{"splits_num", std::int64_t{0}}}, "--splits_num 0"},
           {{{"splits_num", std::int64_t{2}}, {"splits_kernel", std::int64_t{3}}}, "--splits_kernel 3 is not valid with --splits_num 2: give 1 to 2"},
           {{{"splits_pad", std::int64_t{-1}}}, "--splits_pad -1"},
           {{{"resize_w", std::int64_t{0}}}, "--resize_w 0"},
           {{{"resize_h", std::int64_t{-5}}}, "--resize_h -5"},
           {{{"resize_scale", 0.0}}, "--resize_scale 0"},
           {{{"resize_scale", std::numeric_limits<double>::quiet_NaN()}}, "--resize_scale nan"},
           {{{"resize_w", std::int64_t{1} << 40}}, "resize_w"},
           {{{"data_size", std::int64_t{0}}}, "--data_size 0"},
           {{{"data_size", std::string("32")}}, "data_size"},
           {{{"gpu_id", std::string("1")}}, "gpu_id"},
           {{{"img_dir", std::int64_t{3}}}, "img_dir"},
       }) {
    // The rows share one pair of lines, so the trace is what tells which row failed.
    SCOPED_TRACE(c.named);
    EXPECT_THAT(check_error(c.s), HasSubstr(c.named));
  }
  // What the image package reads is left to a host that replaced it; the rest is still checked.
  EXPECT_EQ(check_error({{"crop_type", std::string("diagonal")}}, false), "(no error)");
  EXPECT_THAT(check_error({{"data_size", std::int64_t{0}}}, false), HasSubstr("--data_size 0"));
}

// The counterpart of the refusals: a check that became too strict would fail here. The rows sit on
// the accepted edge, such as splits_kernel 4 with splits_num 4 and crop_r 100 where 101 is
// refused. Others hold values that the chosen mode ignores, such as crop_w -7 with crop_type none.
// A rect 9999 wide passes because only the size of a real image could rule it out.
TEST(run_checks, values_that_only_an_image_can_judge_or_that_go_unused_pass) {
  for (const auto& s : std::vector<settings>{
           {},
           {{"resize_w", std::int64_t{5000}}, {"resize_scale", 0.0}},  // the scale is not used with a target
           {{"splits_num", std::int64_t{4}}, {"splits_kernel", std::int64_t{4}}, {"splits_pad", std::int64_t{9}}},
           {{"crop_type", std::string("none")}, {"crop_w", std::int64_t{-7}}, {"crop_num", std::int64_t{3}}},
           {{"crop_type", std::string("rect")}, {"crop_x", std::int64_t{0}}, {"crop_y", std::int64_t{0}},
            {"crop_w", std::int64_t{9999}}, {"crop_h", std::int64_t{1}}},
           {{"crop_type", std::string("center")}, {"crop_r", std::int64_t{100}}},
           {{"crop_type", std::string("multi")}, {"crop_w", std::int64_t{3}}, {"crop_h", std::int64_t{5}},
            {"crop_num", std::int64_t{10}}},
       })
    EXPECT_EQ(check_error(s), "(no error)") << with(s).to_string();
}

// Four switches are set but three lines are expected: gray_image holds exactly "True" and so gives
// no warning.
TEST(run_checks, switches_other_than_true_or_false_and_classes_without_threshold_are_named) {
  args a = default_args();
  EXPECT_TRUE(switch_warnings(a).empty());
  a.set("save_img", std::string("true"));
  a.set("save_mark", std::int64_t{1});  // Python's True arrives as 1
  a.set("gray_image", std::string("True"));
  a.set("thresh_image", std::string("yes"));
  const auto lines = switch_warnings(a);
  // Must be an ASSERT, since the lines below index up to lines[2] and would read past the end of a
  // shorter result.
  ASSERT_EQ(lines.size(), 3u);
  EXPECT_THAT(lines[0], HasSubstr("--save_img is 'true', which counts as off"));
  EXPECT_THAT(lines[0], HasSubstr("write True to switch it on"));
  EXPECT_THAT(lines[1], HasSubstr("--save_mark is 1"));
  EXPECT_THAT(lines[2], HasSubstr("--thresh_image is 'yes'"));

  // The result keeps the order of the class list, and "b" drops out because it has an entry.
  EXPECT_EQ(classes_without_threshold({"a", "b", "c"}, {{"b", 0.5}}), (std::vector<std::string>{"a", "c"}));
  // A threshold of 0.0 still counts as one; what matters is that the entry exists, not that its
  // value is nonzero.
  EXPECT_TRUE(classes_without_threshold({"a"}, {{"a", 0.0}}).empty());
}

/// Every file under `dir` with its bytes.
std::map<std::string, std::string> snapshot(const fs::path& dir) {
  std::map<std::string, std::string> files;
  // Keys are relative to `dir`, and folders get a fixed marker, so an added or removed empty
  // folder also makes two snapshots differ. The iterator throws when `dir` does not exist, so take
  // a snapshot only after a run has created it.
  for (const auto& e : fs::recursive_directory_iterator(dir))
    files[fs::relative(e.path(), dir).string()] = e.is_regular_file() ? fixtures::slurp(e.path()) : "(folder)";
  return files;
}

// Members are initialised in the order they are declared, and both `model` and `save_dir` are
// built from `dir.path`, so `dir` has to stay first.
struct tool_run {
  fixtures::scratch_dir dir{"run_checks"};
  fixtures::tiny_model model = fixtures::tiny_model::write(dir.path / "model");
  // Ends in "imgs" because the results go to the pred_dir plus the last component of the img_dir,
  // here out and imgs.
  fs::path save_dir = dir.path / "out" / "imgs";
  tool_run() {
    fs::create_directories(dir.path / "imgs");
    // Two images of one flat colour, 32 wide and 24 high. Tests that expect "2 .jpg files" or "2
    // of 2" depend on this count.
    for (const char* name : {"x.jpg", "y.jpg"})
      cv::imwrite((dir.path / "imgs" / name).string(), cv::Mat(24, 32, CV_8UC3, cv::Scalar(200, 40, 40)));
  }
  // An empty `config` selects the one written with the model. `extra` goes after the fixed
  // arguments, and a run leaves its results in `dir`, so later runs of the same test meet them.
  fixtures::tool_result run(std::vector<std::string> extra, const std::string& config = "") {
    std::vector<std::string> a = {"--model_config", config.empty() ? model.config : config, "--img_dir",
                                  (dir.path / "imgs").string(), "--pred_dir", (dir.path / "out").string(), "--jobs", "1"};
    a.insert(a.end(), extra.begin(), extra.end());
    return fixtures::run_tool(a, dir.path);
  }
};

TEST(run_checks, a_bad_value_is_a_usage_error_that_leaves_the_earlier_results_as_they_were) {
  tool_run t;
  // A good run comes first, so that there are results which a later refusal could damage.
  ASSERT_EQ(t.run({"--save_img", "True", "--save_mark", "True"}).status, 0);
  const auto before = snapshot(t.save_dir);
  // Makes sure the snapshot holds a marked image; without it the comparisons below could pass on a
  // nearly empty folder.
  ASSERT_EQ(before.count("images_pred/Found_x.jpg"), 1u);
  struct bad_run {
    std::vector<std::string> args;
    std::string named;
  };
  // Here `named` has to follow "option " directly in the message, so each entry starts with the
  // option it blames.
  for (const auto& c : std::vector<bad_run>{
           {{"--crop_type", "Multi"}, "--crop_type \"Multi\""},
           {{"--crop_type", "multi", "--crop_w", "4", "--crop_h", "4"}, "--crop_type multi needs --crop_num"},
           {{"--splits_num", "2", "--splits_kernel", "3"}, "--splits_kernel 3"},
           {{"--data_size", "0"}, "--data_size 0"},
           {{"--resize_scale", "-1"}, "--resize_scale -1"},
       }) {
    const auto r = t.run(c.args);
    EXPECT_EQ(r.status, 2) << r.err;
    EXPECT_THAT(r.err, HasSubstr("usage: cls_pred"));
    EXPECT_THAT(r.err, HasSubstr("cls_pred: error: option " + c.named)) << r.err;
    // Compares names and bytes after each refused run, so a cleared folder, a rewritten report or
    // a new file would show.
    EXPECT_EQ(snapshot(t.save_dir), before) << c.named;
  }
}

TEST(run_checks, a_bad_value_from_a_library_host_fails_before_any_folder_exists) {
  fixtures::scratch_dir dir("run_checks_lib");
  const auto model = fixtures::tiny_model::write(dir.path / "model");
  fixtures::host_guard g;
  auto p = ::cls_pred::cls_pred::make(
      fixtures::config({"a", "b"}, {}),
      std::vector<std::string>{"--def", model.prototxt, "--net", model.caffemodel, "--data_size", "8", "--force_cpu",
                               "1", "--img_dir", (dir.path / "imgs").string(), "--pred_dir", (dir.path / "out").string()});
  // Set after construction, so the value is not among the arguments given to make() and has to be
  // caught when pred_file() starts. With splits_num at 1, the only kernel allowed is 1.
  p->set_arg("splits_kernel", std::int64_t{2});
  EXPECT_THAT(error_of([&] { p->pred_file(); }), HasSubstr("--splits_kernel 2 is not valid with --splits_num 1"));
  // Neither the folder on disk nor the `_save_dir` field may be set by a refused run. The img_dir
  // was never created either, yet the error is about the option, which shows that options are
  // checked first.
  EXPECT_FALSE(fs::exists(dir.path / "out"));
  EXPECT_FALSE(p->_save_dir);
}

TEST(run_checks, warnings_for_switches_and_classes_that_can_never_be_found) {
  tool_run t;
  // On the command line the 1 arrives as text and is quoted as '1' in the warning, unlike the
  // integer 1 set through the API.
  auto r = t.run({"--save_img", "true", "--gray_image", "1"});
  EXPECT_EQ(r.status, 0) << r.err;
  const auto lines = fixtures::lines_of(r.err);
  // Counts lines that begin with the prefix; exactly two means that the model's own config adds no
  // warning about classes.
  EXPECT_EQ(std::count_if(lines.begin(), lines.end(), [](auto& l) { return l.rfind("WARNING: ", 0) == 0; }), 2) << r.err;
  EXPECT_THAT(r.err, HasSubstr("WARNING: option --save_img is 'true', which counts as off"));
  EXPECT_THAT(r.err, HasSubstr("WARNING: option --gray_image is '1'"));
  EXPECT_FALSE(fs::exists(t.save_dir / "images_pred"));  // the behaviour stays: off

  // A default threshold alone is enough; thresholds for some classes and no default leave the
  // others unreachable, which is said once per class.
  const auto only_default = t.dir.write("model/default.json", R"({"classes": ["a", "b"], "default_threshold": 0.0,
      "args": {"--def": "tiny.prototxt", "--net": "tiny.caffemodel", "--data_size": 8, "--force_cpu": 1}})");
  // The config lies in the model's folder and names the network files without a path. A default of
  // 0.0 covers both classes, so no warning may appear.
  r = t.run({}, only_default.string());
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_THAT(r.err, Not(HasSubstr("WARNING")));
  EXPECT_THAT(fixtures::slurp(t.save_dir / "detail.csv"), HasSubstr("x.jpg Found"));
  const auto partial = t.dir.write("model/partial.json", R"({"classes": ["a", "b"], "thresholds": {"a": 0.0},
      "args": {"--def": "tiny.prototxt", "--net": "tiny.caffemodel", "--data_size": 8, "--force_cpu": 1}})");
  r = t.run({}, partial.string());
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_THAT(r.err, HasSubstr("WARNING: class 'b' has no threshold and there is no default: it can never be found"));
  // Class a has a threshold of 0.0, which again counts as set, so only b may be named.
  EXPECT_THAT(r.err, Not(HasSubstr("class 'a'")));
}

TEST(run_checks, a_value_that_does_not_convert_is_named_with_where_it_came_from) {
  tool_run t;
  auto r = t.run({"--data_size", "abc"});  // the configuration says 8
  EXPECT_EQ(r.status, 2) << r.err;
  EXPECT_THAT(r.err, HasSubstr("argument --data_size: 'abc' is not an integer (given on the command line)"));
  // The value from the command line replaces the configured 8; the two must not be joined into one
  // text before conversion.
  EXPECT_THAT(r.err, Not(HasSubstr("8,abc")));
  r = t.run({"--resize_scale", "half"});
  EXPECT_THAT(r.err, HasSubstr("argument --resize_scale: 'half' is not a number (given on the command line)"));

  const auto config = t.dir.write("model/bad.json", R"({"classes": ["a", "b"], "default_threshold": 0.0,
      "args": {"--def": "tiny.prototxt", "--net": "tiny.caffemodel", "--data_size": "8px"}})");
  // A valid value on the command line does not hide the broken one in the config: "8px" is still
  // refused. The status is 1, not the 2 of a usage error, and the message names the config file.
  r = t.run({"--data_size", "8"}, config.string());
  EXPECT_EQ(r.status, 1) << r.err;
  EXPECT_THAT(r.err, HasSubstr("model config " + config.string() + ": \"args\": argument --data_size: '8px' is not an integer"));
}

}  // namespace

namespace {

TEST(run_checks, a_folder_without_any_image_is_refused_with_its_own_status_unless_allowed) {
  tool_run t;
  struct empty_case {
    std::vector<std::string> files;
    std::string says;
  };
  // Endings are grouped without regard to case, so a.png and b.PNG make "2 .png files", while
  // .jpeg does not count as .jpg. In the last row the images lie one level down, so they are
  // reported as 2 folders.
  for (const auto& c : std::vector<empty_case>{
           {{}, "it holds no .jpg file (the folder is empty)"},
           {{"a.png", "b.PNG", "notes.txt", "photo.jpeg"}, "it holds no .jpg file (skipped 1 .jpeg file, 2 .png files, 1 .txt file)"},
           {{"cat/1.jpg", "dog/2.jpg", "README"}, "it holds no .jpg file (skipped 1 file without an ending, 2 folders (images in sub-folders are not taken))"},
       }) {
    fixtures::temp_dir folder;
    // Created explicitly because the first case writes no file, and the folder must exist to be
    // found empty rather than missing.
    fs::create_directories(folder.path / "photos");
    // The content is not a real image; these cases turn on names alone.
    for (const auto& f : c.files) folder.write("photos/" + f, "x");
    const std::string img_dir = (folder.path / "photos").string(), pred_dir = (folder.path / "out").string();
    const std::vector<std::string> base = {"--model_config", t.model.config, "--img_dir", img_dir, "--pred_dir", pred_dir};
    auto r = fixtures::run_tool(base, folder.path);
    // Status 3 keeps "nothing to do" apart from a usage error (2) and a broken config (1).
    EXPECT_EQ(r.status, 3) << r.err;
    EXPECT_THAT(r.err, HasSubstr("cls_pred: error: no image to classify in " + img_dir + ": " + c.says)) << r.err;
    EXPECT_THAT(r.err, HasSubstr("--allow-empty"));
    // Checked before the two accepted runs below, which use the same pred_dir.
    EXPECT_FALSE(fs::exists(pred_dir));

    auto shard = base;
    shard.insert(shard.end(), {"--shard", "1/3"});
    EXPECT_EQ(fixtures::run_tool(shard, folder.path).status, 0);  // an empty shard is normal
    auto allowed = base;
    allowed.push_back("--allow-empty");
    r = fixtures::run_tool(allowed, folder.path);
    EXPECT_EQ(r.status, 0) << r.err;
    // An exact match: the allowed run leaves a report with its header and no rows.
    EXPECT_EQ(fixtures::slurp(folder.path / "out" / "photos" / "tm.csv"), "name total read save pred init resize detect filter\n");
    // With an empty folder there is nothing to list as skipped, so that case is left out.
    if (!c.files.empty()) {
      EXPECT_THAT(r.err, HasSubstr("WARNING: no .jpg image in " + img_dir + "; skipped ")) << r.err;
    }
  }
}

}  // namespace

namespace {

TEST(run_checks, a_dry_run_loads_the_network_says_what_a_run_would_do_and_writes_nothing) {
  tool_run t;
  auto r = t.run({"--check", "--save_img", "True"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_THAT(r.out, HasSubstr("network: loaded " + t.model.prototxt + " with weights " + t.model.caffemodel));
  EXPECT_THAT(r.out, HasSubstr("images: 2 .jpg files in " + (t.dir.path / "imgs").string() + " would be classified\n"));
  EXPECT_THAT(r.out, HasSubstr("reports: " + t.save_dir.string() + " (a new folder)"));
  // Holds although --save_img was given, which in a real run makes image folders.
  EXPECT_FALSE(fs::exists(t.dir.path / "out"));

  ASSERT_EQ(t.run({"--save_img", "True"}).status, 0);
  const auto before = snapshot(t.save_dir);
  // Same switches as the recorded run, so it can be resumed, and both images are already done: 0
  // remain of 2.
  r = t.run({"--check", "--save_img", "True", "--resume"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_THAT(r.out, HasSubstr("images: 0 .jpg files in " + (t.dir.path / "imgs").string() +
                               " would be classified (2 of 2 finished before)"));
  EXPECT_THAT(r.out, HasSubstr("(holds the results of a run over " + (t.dir.path / "imgs").string() + ")"));
  // Each row fails at a different stage: option check, comparison with the recorded run (made with
  // save_img True), and loading the network.
  for (const auto& bad : std::vector<std::vector<std::string>>{
           {"--check", "--crop_type", "Multi"},                 // an option: a usage error
           {"--check", "--save_img", "False", "--resume"},      // not the recorded run
           {"--check", "--net", t.model.prototxt},              // weights that do not load
       }) {
    r = t.run(bad);
    EXPECT_NE(r.status, 0) << bad[1];
    EXPECT_THAT(r.err, HasSubstr("cls_pred: error: ")) << r.err;
  }
  // Covers the successful check with --resume as well as the three failing ones, since `before`
  // was taken ahead of them all.
  EXPECT_EQ(snapshot(t.save_dir), before);
}

}  // namespace
