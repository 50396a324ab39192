// Shards without any scheduler: the tool run once per shard in a loop, then `cls_pred merge`,
// against one sorted run over the same folder of real CIFAR-10 images.
#include <filesystem>
#include <fstream>
#include <map>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "cls_pred/batch/merge.h"
#include "cls_pred/batch/report_files.h"
#include "cls_pred/batch/run_stats.h"
#include "fixtures/files.h"
#include "fixtures/shared_models.h"
#include "fixtures/tool_process.h"

namespace fs = std::filesystem;
using fixtures::lines_of;
using fixtures::run_tool;
using fixtures::slurp;
using fixtures::temp_dir;
using testing::HasSubstr;

namespace {

/// A tm.csv row without its eight times.
std::string without_times(const std::string& row) {
  // Cuts from the right, one space per pass, so a file name that itself contains spaces stays
  // whole: "a b.jpg cat 1 2 3 4 5 6 7 8" becomes "a b.jpg cat". The row must have at least eight
  // spaces.
  auto cut = row.size();
  for (int k = 0; k < 8; ++k) cut = row.rfind(' ', cut - 1);
  return row.substr(0, cut);
}

TEST(merge_cli, shards_in_a_loop_then_merge_equal_one_sorted_run) {
  std::string reason;
  if (!fixtures::have_shared(&reason)) GTEST_SKIP() << reason;
  const auto model = fixtures::load_shared_model("cifar10_quick_bgr");
  temp_dir t;
  const fs::path images = t.path / "cifar";
  fs::create_directories(images);
  int k = 0;
  // Takes entries 0, 12, 24 and so on of the shared labels, and links rather than copies them.
  for (const auto& [file, label] : fixtures::shared_labels("cifar10"))
    if (k++ % 12 == 0) fs::create_symlink(fs::path(fixtures::shared_images("cifar10")) / file, images / file);
  // A space in the name and an upper-case extension must survive both the listing and the parsing
  // of report rows.
  fs::copy_file(fs::path(fixtures::shared_images("cifar10")) / "cat_0001.jpg", images / "with space.JPG");
  // This entry and the folder below look like images by name but cannot be predicted. They are the
  // 2 subtracted from all_files further down.
  std::ofstream(images / "broken.jpg") << "not a JPEG";
  fs::create_directory(images / "folder.jpg");
  const fs::path config = t.path / "model.json";
  std::ofstream(config) << R"({"labels": ")" << model.dir << R"(/labels.txt", "thresholds": {"cat": 0.6},
      "default_threshold": 0.3, "args": {"--def": ")" << model.prototxt << R"(", "--net": ")" << model.caffemodel
                        << R"(", "--mean": ")" << model.mean_file << R"(", "--data_size": 32, "--force_cpu": 1,
      "--save_img": "True", "--save_mark": "True"}})";
  const std::vector<std::string> common = {"--model_config", config.string(), "--img_dir", images.string()};
  // Works on a copy of the common arguments, so the options of one run do not leak into the next.
  const auto with = [&](std::vector<std::string> more) {
    auto a = common;
    a.insert(a.end(), more.begin(), more.end());
    return a;
  };

  // The reference run, without a shard option. It writes to its own directory, so both result
  // trees exist side by side for the comparison.
  auto single = run_tool(with({"--pred_dir", (t.path / "single").string()}), t.path);
  ASSERT_EQ(single.status, 0) << single.err;

  // Shard 2 as a Slurm array task would get it; shard 3 with --shard winning over the environment.
  const std::string pred_dir = (t.path / "sharded").string();
  // Each entry pairs extra arguments with extra environment variables. Its position is the shard
  // number expected in the output path, so in the last entry a result of 0 of 9 would mean that
  // the environment had won.
  const std::vector<std::pair<std::vector<std::string>, std::vector<std::pair<std::string, std::string>>>> shards = {
      {{"--shard", "0/4"}, {}},
      {{"--shard=1/4"}, {}},
      {{}, {{"SLURM_ARRAY_TASK_ID", "2"}, {"SLURM_ARRAY_TASK_COUNT", "4"}}},
      {{"--shard", "3/4"}, {{"SLURM_ARRAY_TASK_ID", "0"}, {"SLURM_ARRAY_TASK_COUNT", "9"}}}};
  std::size_t files = 0;
  for (std::size_t i = 0; i < shards.size(); ++i) {
    auto args = with({"--pred_dir", pred_dir});
    args.insert(args.end(), shards[i].first.begin(), shards[i].first.end());
    const auto r = run_tool(args, t.path, shards[i].second);
    ASSERT_EQ(r.status, 0) << r.err;
    // Only the third entry leaves the choice to the environment, and the tool must then say where
    // the shard came from.
    if (i == 2) {
      EXPECT_THAT(r.err, HasSubstr("INFO: Shard 2 of 4 from SLURM_ARRAY_TASK_ID and SLURM_ARRAY_TASK_COUNT"));
    }
    EXPECT_THAT(r.out, HasSubstr("reports in " + pred_dir + "/cifar/shard-000" + std::to_string(i) + "-of-0004"));
    // The tool's output starts with its file count, so the digits before the first space are
    // summed over the shards.
    files += std::stoul(r.out.substr(0, r.out.find(' ')));
  }
  // Counts the direct entries of the folder, broken.jpg and folder.jpg included; a
  // default-constructed iterator marks the end.
  const std::size_t all_files = std::distance(fs::directory_iterator(images), fs::directory_iterator());
  EXPECT_EQ(files, all_files);  // every file in exactly one shard

  const fs::path result = t.path / "sharded" / "cifar", one = t.path / "single" / "cifar";
  auto merged = run_tool({"merge", result.string()}, t.path);
  ASSERT_EQ(merged.status, 0) << merged.err;
  EXPECT_THAT(merged.out, HasSubstr("4 of 4 shards merged: " + std::to_string(all_files - 2) + " predicted files"));

  // Equal bytes mean that the merge also restored the row order of the single run, not just the
  // same set of rows.
  EXPECT_EQ(slurp(result / "detail.csv"), slurp(one / "detail.csv"));
  const auto tm = lines_of(slurp(result / "tm.csv")), tm_one = lines_of(slurp(one / "tm.csv"));
  ASSERT_EQ(tm.size(), tm_one.size());
  EXPECT_EQ(tm[0], tm_one[0]);
  cls_pred::run_stats stats;
  // Row 0 is the header. Times differ from run to run, so the rows are compared without them,
  // while the value parsed from each merged row feeds the statistics that the merged summary must
  // reproduce.
  for (std::size_t r = 1; r < tm.size(); ++r) {
    EXPECT_EQ(without_times(tm[r]), without_times(tm_one[r]));
    stats.add(cls_pred::tm_row_name_and_pred(tm[r])->second);
  }
  // The summary is the run's own statistics over the merged rows.
  EXPECT_EQ(lines_of(slurp(result / "summary.txt")), cls_pred::summary_lines(stats.summary()));
  EXPECT_EQ(lines_of(slurp(one / "summary.txt")).size(), 7u);
  for (const std::string folder : {"images_pred", "images_mark"}) {
    std::size_t count = 0;
    // Walks the single run's folder and looks up each name in the merged one. The equal counts
    // below then rule out extra files in the merged folder.
    for (const auto& e : fs::directory_iterator(one / folder)) {
      ++count;
      EXPECT_EQ(slurp(result / folder / e.path().filename()), slurp(e.path())) << e.path();
    }
    EXPECT_EQ(count, all_files - 2);
    EXPECT_EQ(std::distance(fs::directory_iterator(result / folder), fs::directory_iterator()),
              static_cast<std::ptrdiff_t>(count));
  }

  // A re-run of one shard replaces its folder; without it the merge refuses, or merges the rest.
  auto rerun = run_tool(with({"--pred_dir", pred_dir, "--shard", "1/4"}), t.path);
  ASSERT_EQ(rerun.status, 0) << rerun.err;
  // The re-run above shows that an existing shard folder is no obstacle. Removing it now leaves
  // shards 0, 2 and 3 of 4.
  fs::remove_all(result / "shard-0001-of-0004");
  auto refused = run_tool({"merge", result.string()}, t.path);
  EXPECT_EQ(refused.status, 1);
  EXPECT_THAT(refused.err, HasSubstr("shard-0001-of-0004: missing"));
  EXPECT_THAT(refused.err, HasSubstr("--allow-partial"));
  auto partial = run_tool({"merge", "--allow-partial", result.string()}, t.path);
  // A partial merge succeeds with status 0 although it reports the omitted shard on both output
  // streams.
  EXPECT_EQ(partial.status, 0) << partial.err;
  EXPECT_THAT(partial.out, HasSubstr("3 of 4 shards merged"));
  EXPECT_THAT(partial.out, HasSubstr("left out shard-0001-of-0004: missing"));
  EXPECT_THAT(partial.err, HasSubstr("ERROR: Left out shard-0001-of-0004: missing"));
}

// A bad shard must end the run with status 2 before the output directory is created, so a mistyped
// job leaves nothing behind.
TEST(merge_cli, bad_shards_and_merge_arguments_are_usage_errors) {
  temp_dir t;
  const fs::path config = t.path / "m.json";
  std::ofstream(config) << R"({"classes": ["a", "b"], "thresholds": {}})";
  const std::vector<std::string> base = {"--model_config", config.string(), "--img_dir", t.path.string(),
                                         "--pred_dir", (t.path / "out").string()};
  // One faulty call: the arguments and environment to add to the base, and the text that the error
  // output must contain.
  struct c {
    std::vector<std::string> args;
    std::vector<std::pair<std::string, std::string>> env;
    std::string names;
  };
  // Shards count from 0, so 4/4 is just out of range, by option or by environment. An array task
  // id without a count is reported under the name of the absent variable.
  for (const auto& [args, env, names] : std::vector<c>{
           {{"--shard", "4/4"}, {}, "argument --shard"},
           {{"--shard", "1"}, {}, "argument --shard"},
           {{"--shard", "-1/4"}, {}, "argument --shard"},
           {{"--shard=0/0"}, {}, "argument --shard"},
           {{"--shard"}, {}, "argument --shard"},
           {{}, {{"SLURM_ARRAY_TASK_ID", "4"}, {"SLURM_ARRAY_TASK_COUNT", "4"}}, "SLURM_ARRAY_TASK_ID"},
           {{}, {{"SLURM_ARRAY_TASK_ID", "1"}}, "SLURM_ARRAY_TASK_COUNT"}}) {
    auto all = base;
    all.insert(all.end(), args.begin(), args.end());
    const auto r = run_tool(all, t.path, env);
    EXPECT_EQ(r.status, 2) << names << ": " << r.err;
    EXPECT_THAT(r.err, HasSubstr(names));
    EXPECT_FALSE(fs::exists(t.path / "out")) << names;
  }

  // Status 2 marks a malformed command line, and status 1 a well-formed one whose directory cannot
  // be merged. The temporary directory exists but holds no shard folders, while "absent" does not
  // exist at all.
  for (const auto& [args, status, says] : std::vector<std::tuple<std::vector<std::string>, int, std::string>>{
           {{"merge"}, 2, "RESULT_DIR is required"},
           {{"merge", "a", "b"}, 2, "unrecognized argument 'b'"},
           {{"merge", "a", "--partial"}, 2, "unrecognized arguments: --partial"},
           {{"merge", t.path.string()}, 1, "no shard folders"},
           {{"merge", (t.path / "absent").string()}, 1, "cannot list the result directory"}}) {
    const auto r = run_tool(args, t.path);
    EXPECT_EQ(r.status, status) << says << ": " << r.err;
    EXPECT_THAT(r.err, HasSubstr(says));
  }
  const auto help = run_tool({"merge", "--help"}, t.path);
  EXPECT_EQ(help.status, 0);
  EXPECT_THAT(help.out, HasSubstr("--allow-partial"));
}

}  // namespace
