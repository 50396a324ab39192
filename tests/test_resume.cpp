// run.json, the marked images of an earlier run, and --resume: a run killed at a known file and
// resumed ends with the reports of an uninterrupted run (times aside), with 1 and 4 workers.
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <map>
#include <thread>

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>
#include <opencv2/imgcodecs.hpp>

#include "cls_pred/batch/finished_rows.h"
#include "cls_pred/batch/shard.h"
#include "cls_pred/common/csv.h"
#include "cls_pred/errors.h"
#include "fixtures/files.h"
#include "fixtures/test_name.h"
#include "fixtures/tool_process.h"

namespace fs = std::filesystem;
using fixtures::lines_of;
using fixtures::slurp;
using testing::HasSubstr;
using testing::Not;

namespace {

// With the image at index 37 held, the 37 files 0 to 36 can finish before the kill, and 23 are
// left for the resumed run.
constexpr int images = 60, held_at = 37;

// Padding to four digits makes name order equal number order, img_0009 before img_0010; the counts
// of files finished before the held one depend on that.
std::string image_name(int i) { return fmt::format("img_{:04d}.jpg", i); }

// A scratch folder with a tiny model and generated images, plus the command line to run the tool
// over them. `dir` has to be declared first, because the paths of the other members are built from
// it.
struct folder_run {
  fixtures::scratch_dir dir{"resume"};
  fixtures::tiny_model model = fixtures::tiny_model::write(dir.path / "model");
  fs::path img_dir = dir.path / "photos";
  std::string jobs = "1";

  explicit folder_run(int count = images) {
    fs::create_directories(img_dir);
    // Every third image is blue. The red ones get a slightly different shade each, 200 - i, so
    // that rows swapped between files have a chance to show in the confidences.
    for (int i = 0; i < count; ++i)  // blue and red images, so both classes and "None" occur
      cv::imwrite((img_dir / image_name(i)).string(),
                  cv::Mat(24, 32, CV_8UC3, i % 3 == 0 ? cv::Scalar(200, 40, 40) : cv::Scalar(40, 40, 200 - i)));
  }
  // The tool writes to a folder under --pred_dir named after the image folder, here "photos".
  // Different `pred` names therefore keep a reference run apart from the run under test.
  fs::path save_dir(const std::string& pred = "out") const { return dir.path / pred / "photos"; }
  std::vector<std::string> args(const std::string& pred = "out", std::vector<std::string> extra = {}) const {
    // The value of --img_dir must stay at index 3: a run_json test overwrites args[3] to point the
    // same command at another folder.
    std::vector<std::string> a = {"--model_config", model.config, "--img_dir", img_dir.string(), "--pred_dir",
                                  (dir.path / pred).string(), "--jobs", jobs, "--save_img", "True"};
    a.insert(a.end(), extra.begin(), extra.end());
    return a;
  }
};

/// The reports with the times left out: tm.csv names, detail.csv, results.csv without time_pred,
/// the marked images' names.
struct timeless_reports {
  // tm_names, detail and results include the header lines, so a run over 60 images gives 61
  // entries in each.
  std::vector<std::string> tm_names, detail, results, marked;
  bool operator==(const timeless_reports& o) const {
    return tm_names == o.tm_names && detail == o.detail && results == o.results && marked == o.marked;
  }
};

timeless_reports read_reports(const fs::path& save_dir) {
  timeless_reports r;
  // Cutting at the first space is enough because the names in these tests contain none.
  for (const auto& line : lines_of(slurp(save_dir / "tm.csv"))) r.tm_names.push_back(line.substr(0, line.find(' ')));
  r.detail = lines_of(slurp(save_dir / "detail.csv"));
  for (auto row : cls_pred::read_csv((save_dir / "results.csv").string())) {
    // time_pred is the last column and differs from run to run, so it is dropped before the row is
    // turned back into text for comparison.
    row.pop_back();
    r.results.push_back(cls_pred::csv_line(row));
  }
  for (const auto& e : fs::directory_iterator(save_dir / "images_pred")) r.marked.push_back(e.path().filename());
  // directory_iterator gives no particular order, so the names are sorted to make two folders
  // comparable.
  std::sort(r.marked.begin(), r.marked.end());
  return r;
}

nlohmann::json run_json(const fs::path& save_dir) { return nlohmann::json::parse(slurp(save_dir / "run.json")); }

// The parameter is the value of --jobs, kept as text because it goes straight onto the command
// line.
class resume : public ::testing::TestWithParam<const char*> {};

TEST_P(resume, a_run_killed_at_a_known_file_and_resumed_ends_as_an_uninterrupted_run) {
  folder_run r;
  r.jobs = GetParam();
  // The reference run goes first and into its own folder, over the same images and options, so any
  // difference later comes from the kill and the resume.
  ASSERT_EQ(fixtures::run_tool(r.args("ref"), r.dir.path).status, 0);
  const auto expected = read_reports(r.save_dir("ref"));
  ASSERT_EQ(expected.tm_names.size(), images + 1u);

  // A FIFO in place of one image holds the run there until it is killed.
  const fs::path held = r.img_dir / image_name(held_at), kept = r.dir.path / "held.jpg";
  fs::rename(held, kept);
  // Opening a FIFO for reading blocks until something opens it for writing, and nothing here does.
  // The run therefore stops at a known file however fast the machine is.
  ASSERT_EQ(::mkfifo(held.c_str(), 0666), 0);
  {
    fixtures::tool_process p(r.args(), r.dir.path);
    // The deadline keeps a broken run from hanging the test. Once it passes, the process is killed
    // anyway and the checks on the resumed run report the difference.
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    // Waits for 38 lines: the header and the rows of files 0 to 36. With four workers, later
    // images may be predicted already, but the count of 37 expected below requires that their rows
    // wait behind the held one.
    while (lines_of(slurp(r.save_dir() / "detail.csv")).size() < held_at + 1u && std::chrono::steady_clock::now() < end)
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    // SIGKILL cannot be caught, so the tool gets no chance to close its reports or record an end.
    ASSERT_EQ(::kill(p.pid(), SIGKILL), 0);
    EXPECT_EQ(p.wait(30).signal, SIGKILL);
  }
  auto record = run_json(r.save_dir());
  // These values must have been written when the run began: the number of listed files is known by
  // then, while the end is not.
  EXPECT_EQ(record["completed"], false);
  EXPECT_TRUE(record["ended"].is_null());
  EXPECT_EQ(record["counts"]["listed"], images);
  fs::remove(held);
  // The real image has to be back in place before resuming, or the resumed run would block on the
  // FIFO as well.
  fs::rename(kept, held);

  const auto resumed = fixtures::run_tool(r.args("out", {"--resume"}), r.dir.path);
  ASSERT_EQ(resumed.status, 0) << resumed.err;
  EXPECT_THAT(resumed.err, HasSubstr(fmt::format("Resuming the run in {}: {} files finished before",
                                                 r.save_dir().string(), held_at)));
  // Only the files not finished before were predicted, numbered as in the whole run.
  EXPECT_THAT(resumed.err, Not(HasSubstr(" " + image_name(held_at - 1) + " ")));
  // The numbering continues as "38/60 img_0037.jpg" and does not restart at 1/23.
  EXPECT_THAT(resumed.err, HasSubstr(fmt::format("{}/{} {}", held_at + 1, images, image_name(held_at))));
  EXPECT_EQ(read_reports(r.save_dir()), expected);
  const auto summary = lines_of(slurp(r.save_dir() / "summary.txt"));
  // The resumed run must leave one complete summary of seven lines, not a second one appended to
  // the first.
  ASSERT_EQ(summary.size(), 7u);
  EXPECT_THAT(summary[2], HasSubstr("Time Avg: "));
  record = run_json(r.save_dir());
  EXPECT_EQ(record["completed"], true);
  // The counts cover the whole run, the 37 files from before the kill included, not just the 23
  // predicted after it.
  EXPECT_EQ(record["counts"], (nlohmann::json{{"listed", images}, {"predicted", images}, {"failed", 0}}));
}

TEST_P(resume, a_shard_killed_mid_run_and_resumed_equals_an_uninterrupted_shard) {
  folder_run r;
  r.jobs = GetParam();
  constexpr std::int64_t shards = 3;
  // The shard is chosen as the one that owns the held image; another shard would not open the FIFO
  // and would run to its end.
  const std::int64_t index = cls_pred::shard_of_name(image_name(held_at), shards);
  const std::string shard = fmt::format("{}/{}", index, shards);
  std::size_t finished_before = 0;  // the shard's files ahead of the held one, in name order
  // The comparison adds 0 or 1, counting the files of this shard among the first 37.
  for (int i = 0; i < held_at; ++i) finished_before += cls_pred::shard_of_name(image_name(i), shards) == index;
  // With nothing finished ahead of the held file there would be nothing to resume, and the test
  // would pass without proving anything.
  ASSERT_GT(finished_before, 0u);
  const auto folder = [&](const std::string& pred) {
    return r.save_dir(pred) / cls_pred::shard_folder_name({index, shards});
  };
  ASSERT_EQ(fixtures::run_tool(r.args("ref", {"--shard", shard}), r.dir.path).status, 0);
  const auto expected = read_reports(folder("ref"));

  const fs::path held = r.img_dir / image_name(held_at), kept = r.dir.path / "held.jpg";
  fs::rename(held, kept);
  ASSERT_EQ(::mkfifo(held.c_str(), 0666), 0);
  {
    fixtures::tool_process p(r.args("out", {"--shard", shard}), r.dir.path);
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    // One line more than the finished files, for the header. The shard has its own detail.csv in
    // its own folder, so rows of other shards do not count here.
    while (lines_of(slurp(folder("out") / "detail.csv")).size() < finished_before + 1 &&
           std::chrono::steady_clock::now() < end)
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    ASSERT_EQ(::kill(p.pid(), SIGKILL), 0);
    EXPECT_EQ(p.wait(30).signal, SIGKILL);
  }
  fs::remove(held);
  fs::rename(kept, held);

  // The other shards finish; a merge now refuses the killed one by name.
  for (std::int64_t j = 0; j < shards; ++j) {
    // The killed shard is left out, so that it is the one incomplete folder the merge can object
    // to.
    if (j == index) continue;
    ASSERT_EQ(fixtures::run_tool(r.args("out", {"--shard", fmt::format("{}/{}", j, shards)}), r.dir.path).status, 0);
  }
  const auto refused = fixtures::run_tool({"merge", r.save_dir().string()}, r.dir.path);
  EXPECT_EQ(refused.status, 1);
  // The message has to name the folder and the way out, since a user with many shards must know
  // which one to finish.
  EXPECT_THAT(refused.err, HasSubstr(cls_pred::shard_folder_name({index, shards}) +
                                     ": its run is not complete (run.json records no end); finish it with --resume"));

  const auto resumed = fixtures::run_tool(r.args("out", {"--shard", shard, "--resume"}), r.dir.path);
  ASSERT_EQ(resumed.status, 0) << resumed.err;
  EXPECT_THAT(resumed.err, HasSubstr(fmt::format("Resuming the run in {}: {} files finished before",
                                                 folder("out").string(), finished_before)));
  // Holds whichever shard image 0 belongs to: in this one it was finished before the kill, in
  // another it is not this run's to predict.
  EXPECT_THAT(resumed.err, Not(HasSubstr(" " + image_name(0) + " ")));
  EXPECT_EQ(read_reports(folder("out")), expected);
  EXPECT_EQ(lines_of(slurp(folder("out") / "summary.txt")).size(), 7u);
  EXPECT_EQ(run_json(folder("out"))["completed"], true);
  const auto merged = fixtures::run_tool({"merge", r.save_dir().string()}, r.dir.path);
  EXPECT_EQ(merged.status, 0) << merged.err;
  // After the resume the three shards together cover the 60 images once each, which with one
  // header makes 61 lines.
  EXPECT_EQ(lines_of(slurp(r.save_dir() / "detail.csv")).size(), images + 1u);
}

// test_name turns text such as "4 workers" into a test name, since gtest does not accept spaces in
// one. The parameter is compared through std::string, because comparing two const char* would
// compare addresses.
INSTANTIATE_TEST_SUITE_P(jobs, resume, ::testing::Values("1", "4"), [](const auto& info) {
  return fixtures::test_name(std::string(info.param) + (info.param == std::string("1") ? " worker" : " workers"));
});

/// Every byte of every file under `dir`, by relative path.
std::map<std::string, std::string> files_under(const fs::path& dir) {
  std::map<std::string, std::string> files;
  // Directories are skipped, so an empty one would not show up in a comparison; contents are
  // compared, modification times are not.
  for (const auto& e : fs::recursive_directory_iterator(dir))
    if (e.is_regular_file()) files[fs::relative(e.path(), dir).string()] = slurp(e.path());
  return files;
}

TEST(resume_option, is_safe_to_pass_always_it_starts_a_new_run_and_leaves_a_finished_one) {
  folder_run r(5);
  ASSERT_EQ(fixtures::run_tool(r.args("ref"), r.dir.path).status, 0);

  const auto first = fixtures::run_tool(r.args("out", {"--resume"}), r.dir.path);
  ASSERT_EQ(first.status, 0) << first.err;
  // Without a run.json, --resume must not fail: it says why there is nothing to continue and does
  // the work of an ordinary run, which is then compared with "ref".
  EXPECT_THAT(first.err, HasSubstr("INFO: Nothing to resume in " + r.save_dir().string() + " (no run.json): starting the run"));
  EXPECT_THAT(first.out, HasSubstr("5 images in "));
  EXPECT_EQ(read_reports(r.save_dir()), read_reports(r.save_dir("ref")));
  EXPECT_EQ(run_json(r.save_dir())["completed"], true);

  // Finished: the second resume touches nothing, and says so on both streams.
  const auto before = files_under(r.save_dir());
  const auto again = fixtures::run_tool(r.args("out", {"--resume", "--log_level", "info"}), r.dir.path);
  ASSERT_EQ(again.status, 0) << again.err;
  EXPECT_THAT(again.err, HasSubstr("INFO: Nothing to resume in " + r.save_dir().string() +
                                   ": its run is complete (5 files, 0 failed)"));
  // A progress line would mean that an image was predicted again although the run was complete.
  EXPECT_THAT(again.err, Not(HasSubstr("1/5 ")));
  // Compared whole, unlike the log text: standard output must hold this one line and nothing else.
  EXPECT_EQ(again.out, "nothing to resume: the run in " + r.save_dir().string() + " is complete (5 images, 0 failed)\n");
  EXPECT_EQ(files_under(r.save_dir()), before);

  // The dry run says the same.
  const auto check = fixtures::run_tool(r.args("out", {"--resume", "--check"}), r.dir.path);
  EXPECT_EQ(check.status, 0) << check.err;
  EXPECT_THAT(check.out, HasSubstr("would be classified (5 of 5 finished before): the run there is complete, nothing to resume"));
  const auto fresh = fixtures::run_tool(r.args("new", {"--resume", "--check"}), r.dir.path);
  EXPECT_THAT(fresh.out, HasSubstr("5 .jpg files in " + r.img_dir.string() +
                                   " would be classified (nothing to resume there: a new run)"));
  // --check only reports what would happen, so even the result folder must not have been created.
  EXPECT_FALSE(fs::exists(r.dir.path / "new"));
}

TEST(resume_refused, when_the_folder_holds_another_run) {
  folder_run r(3);
  ASSERT_EQ(fixtures::run_tool(r.args(), r.dir.path).status, 0);
  const auto before = slurp(r.save_dir() / "detail.csv");
  // A byte-for-byte copy under another name, so the refusal expected below rests on the recorded
  // path and not on different weights.
  fs::copy_file(r.model.caffemodel, r.dir.path / "model" / "other.caffemodel");
  // `extra` changes one option against the finished run. `named` is the end of the expected
  // message: the option with its recorded value, then the one now given.
  struct refused {
    std::vector<std::string> extra;
    std::string named;
  };
  for (const auto& c : std::vector<refused>{
           {{"--resize_w", "16"}, "resize_w -1 (now 16)"},
           {{"--save_img", "False"}, "save_img 'True' (now 'False')"},
           {{"--decode_scale", "auto"}, "decode_scale full (now auto)"},
           {{"--net", (r.dir.path / "model" / "other.caffemodel").string()},
            "caffemodel " + r.model.caffemodel + " (now " + (r.dir.path / "model" / "other.caffemodel").string() + ")"},
       }) {
    auto extra = c.extra;
    extra.push_back("--resume");
    const auto res = fixtures::run_tool(r.args("out", extra), r.dir.path);
    // Status 2 here, where the merge of an incomplete shard ends with 1.
    EXPECT_EQ(res.status, 2) << res.err;
    EXPECT_THAT(res.err, HasSubstr("cannot resume the run recorded in " + (r.save_dir() / "run.json").string() +
                                   ": it was made with " + c.named));
    // The refusal has to come before the reports are opened for writing, or the earlier results
    // would already be damaged.
    EXPECT_EQ(slurp(r.save_dir() / "detail.csv"), before);
  }
  // A different number of workers is the same run.
  EXPECT_EQ(fixtures::run_tool(r.args("out", {"--jobs", "2", "--resume"}), r.dir.path).status, 0);
}

TEST(run_json, records_the_run_and_a_new_run_clears_only_the_images_the_earlier_one_wrote) {
  folder_run r(4);
  ASSERT_EQ(fixtures::run_tool(r.args(), r.dir.path).status, 0);
  const auto record = run_json(r.save_dir());
  EXPECT_EQ(record["tool"], "cls_pred");
  EXPECT_EQ(record["version"], CLS_PRED_VERSION);
  EXPECT_EQ(record["img_dir"], r.img_dir.string());
  EXPECT_EQ(record["save_dir"], r.save_dir().string());
  EXPECT_EQ(record["model"]["caffemodel"], r.model.caffemodel);
  EXPECT_EQ(record["model"]["model_config"], r.model.config);
  // An option that was not used is present as null, so a reader can tell "no mean file" from a key
  // that does not exist.
  EXPECT_TRUE(record["model"]["mean_file"].is_null());
  EXPECT_EQ(record["options"]["save_img"], "True");
  EXPECT_EQ(record["options"]["data_size"], 8);
  EXPECT_EQ(record["options"]["resize_scale"], 1.0);
  EXPECT_EQ(record["counts"], (nlohmann::json{{"listed", 4}, {"predicted", 4}, {"failed", 0}}));
  EXPECT_EQ(record["completed"], true);
  EXPECT_TRUE(record["seconds"].is_number());
  // A UTC time such as 2000-01-31T12:00:00Z. MatchesRegex has to match the whole string, so
  // fractions of a second or a zone offset would fail.
  EXPECT_THAT(record["started"].get<std::string>(), testing::MatchesRegex("[0-9]{4}-[0-9]{2}-[0-9]{2}T[0-9]{2}:[0-9]{2}:[0-9]{2}Z"));
  const auto marked = read_reports(r.save_dir()).marked;
  ASSERT_EQ(marked.size(), 4u);

  // Another folder of the same last name into the same pred_dir: a warning, and of the earlier
  // run's pictures none is left; a file the tool did not write stays.
  fixtures::temp_dir other;
  // The result folder is named after the last part of the image folder, so this second "photos"
  // lands in the same place as the first run.
  const fs::path b = other.path / "photos";
  fs::create_directories(b);
  cv::imwrite((b / "z.jpg").string(), cv::Mat(24, 32, CV_8UC3, cv::Scalar(200, 40, 40)));
  // The name has no verdict in front, unlike the tool's own pictures such as Found_z.jpg, and no
  // run wrote it.
  const fs::path mine = r.save_dir() / "images_pred" / "my_notes.jpg";
  r.dir.write(fs::relative(mine, r.dir.path).string(), "mine");
  auto args = r.args();
  // Index 3 is the value of --img_dir in the list folder_run::args builds; the other options,
  // --pred_dir among them, stay the same.
  args[3] = b.string();
  const auto again = fixtures::run_tool(args, r.dir.path);
  ASSERT_EQ(again.status, 0) << again.err;
  EXPECT_THAT(again.err, HasSubstr("WARNING: " + r.save_dir().string() + " held the results of a run over " +
                                   r.img_dir.string() + "; this run over " + b.string() + " replaces them"));
  std::vector<std::string> left;
  for (const auto& e : fs::directory_iterator(r.save_dir() / "images_pred")) left.push_back(e.path().filename());
  std::sort(left.begin(), left.end());
  // The four pictures of the first run are gone although the second run wrote none of the same
  // names, so they were removed rather than overwritten.
  EXPECT_EQ(left, (std::vector<std::string>{"Found_z.jpg", "my_notes.jpg"}));
  EXPECT_EQ(slurp(mine), "mine");
}

/// The names in `dir`, sorted; none when it does not exist.
std::vector<std::string> names_in(const fs::path& dir) {
  std::vector<std::string> names;
  std::error_code ec;
  // The overload with an error_code returns an end iterator when the folder cannot be opened, so a
  // missing folder gives an empty list instead of an exception.
  for (const auto& e : fs::directory_iterator(dir, ec)) names.push_back(e.path().filename());
  std::sort(names.begin(), names.end());
  return names;
}

TEST(run_json, a_new_run_into_the_same_result_folder_leaves_only_its_own_marked_images) {
  // `left` is the expected content of both images_pred and images_mark after the second run, in
  // sorted order as names_in returns it.
  struct rerun_case {
    const char* name;
    bool other_folder;  // the second run is over another folder of the same last name
    std::vector<std::string> left;
  };
  for (const auto& c : std::vector<rerun_case>{
           // x turns grey, so that its verdict and with it its marked image's name change
           {"same_folder_a_verdict_changed", false, {"Found_y.jpg", "None_x.jpg", "notes.jpg"}},
           {"another_folder_of_the_same_last_name", true, {"Found_z.jpg", "notes.jpg"}},
       }) {
    SCOPED_TRACE(c.name);
    fixtures::scratch_dir dir("rerun");
    const auto model = fixtures::tiny_model::write(dir.path / "model");
    // Thresholds of 0.9 on both classes separate the two colours used below: the blue image still
    // gives "Found", while the grey one falls short and gives "None".
    const auto config = dir.write("model/strict.json", R"({"classes": ["a", "b"], "thresholds": {"a": 0.9, "b": 0.9},
        "args": {"--def": "tiny.prototxt", "--net": "tiny.caffemodel", "--data_size": 8, "--force_cpu": 1}})");
    const fs::path a = dir.path / "A" / "photos", b = dir.path / "B" / "photos", out = dir.path / "out" / "photos";
    const cv::Mat blue(24, 32, CV_8UC3, cv::Scalar(200, 40, 40)), grey(24, 32, CV_8UC3, cv::Scalar(128, 128, 128));
    fs::create_directories(a);
    fs::create_directories(b);
    cv::imwrite((a / "x.jpg").string(), blue);
    cv::imwrite((a / "y.jpg").string(), blue);
    cv::imwrite((b / "z.jpg").string(), blue);
    const auto run = [&](const fs::path& img_dir) {
      return fixtures::run_tool({"--model_config", config.string(), "--img_dir", img_dir.string(), "--pred_dir",
                                 (dir.path / "out").string(), "--save_img", "True", "--save_mark", "True", "--jobs", "1"},
                                dir.path);
    };
    auto first = run(a);
    ASSERT_EQ(first.status, 0) << first.err;
    // Confirms the starting point: Found_x.jpg has to exist now for its absence later to mean
    // anything.
    ASSERT_EQ(names_in(out / "images_pred"), (std::vector<std::string>{"Found_x.jpg", "Found_y.jpg"}));
    // Each notes.jpg holds the name of its own folder, so the later check also notices if one was
    // replaced by the other.
    for (const char* sub : {"images_pred", "images_mark"}) dir.write(fs::relative(out / sub / "notes.jpg", dir.path), sub);

    // Same file name, new content: the second run writes None_x.jpg, which does not overwrite
    // Found_x.jpg. The old picture has to be deleted, or x would appear with two verdicts.
    if (!c.other_folder) cv::imwrite((a / "x.jpg").string(), grey);
    const auto second = run(c.other_folder ? b : a);
    ASSERT_EQ(second.status, 0) << second.err;
    for (const char* sub : {"images_pred", "images_mark"}) {
      EXPECT_EQ(names_in(out / sub), c.left) << sub;
      EXPECT_EQ(slurp(out / sub / "notes.jpg"), sub);  // a file the tool did not write is never touched
    }
    // Just the beginning of the warning, so that the check for its absence in the same-folder case
    // fails whatever text follows.
    const std::string warning = "WARNING: " + out.string() + " held the results of a run over " + a.string();
    if (c.other_folder) {
      EXPECT_THAT(second.err, HasSubstr(warning + "; this run over " + b.string() + " replaces them"));
    } else {
      EXPECT_THAT(second.err, Not(HasSubstr(warning)));
    }
  }
}

TEST(finished_rows, only_files_with_complete_rows_in_every_report_count) {
  const std::string tm_header = "name total read save pred init resize detect filter\n";
  // Builds one timing row, with `pred` as the fourth of eight numbers. The name may hold spaces,
  // as in "a b.jpg", so a reader has to count the columns from the end of the line.
  const auto tm = [](const std::string& n, const char* pred) {
    return n + " 0.010 0.001 0.002 " + pred + " 0.000 0.000 0.000 0.000\n";
  };
  const std::string results_header = "name,status,result\n";
  // The texts are the three reports as a kill could leave them. `names` are the files that count
  // as finished, and the three numbers are the rows left after cutting, without the header.
  struct cut_case {
    std::string label, tm, detail, results;
    std::vector<std::string> names;
    std::size_t tm_rows, detail_rows, results_rows;
  };
  const std::string a_tm = tm("a b.jpg", "0.007"), c_tm = tm("c.jpg", "0.003");
  // A failed image such as bad.jpg has a row in results.csv alone, so the complete case keeps 2, 2
  // and 3 rows. In the others c.jpg lacks a whole row in at least one report, so its rows must go
  // from the rest too.
  for (const auto& c : std::vector<cut_case>{
           {"all complete", tm_header + a_tm + c_tm, "name result x y\na b.jpg Found 0.9000 0\nc.jpg None 0 0.1000\n",
            results_header + "\"a b.jpg\",ok,Found\nbad.jpg,failed: unreadable image,\nc.jpg,ok,None\n",
            {"a b.jpg", "bad.jpg", "c.jpg"}, 2, 2, 3},
           {"killed before the results row", tm_header + a_tm + c_tm,
            "name result x y\na b.jpg Found 0.9000 0\nc.jpg None 0 0.1000\n", results_header + "\"a b.jpg\",ok,Found\n",
            {"a b.jpg"}, 1, 1, 1},
           {"killed before the detail row", tm_header + a_tm + c_tm, "name result x y\na b.jpg Found 0.9000 0\n",
            results_header + "\"a b.jpg\",ok,Found\n", {"a b.jpg"}, 1, 1, 1},
           {"a results row cut short", tm_header + a_tm + c_tm,
            "name result x y\na b.jpg Found 0.9000 0\nc.jpg None 0 0.1000\n", results_header + "\"a b.jpg\",ok,Found\nc.jp",
            {"a b.jpg"}, 1, 1, 1},
           {"a timing row cut short", tm_header + a_tm + "c.jpg 0.0", "name result x y\na b.jpg Found 0.9000 0\n",
            results_header + "\"a b.jpg\",ok,Found\n", {"a b.jpg"}, 1, 1, 1},
       }) {
    SCOPED_TRACE(c.label);
    fixtures::temp_dir d;
    d.write("tm.csv", c.tm);
    d.write("detail.csv", c.detail);
    d.write("results.csv", c.results);
    // The 2 matches the class columns x and y in the detail header, and true goes with results.csv
    // being present; the last case below passes 1 and false to fit its own files.
    const auto rows = cls_pred::read_finished_rows(d.path.string(), 2, true);
    std::vector<std::string> names;
    for (const auto& f : rows.files) names.push_back(f.name);
    EXPECT_EQ(names, c.names);
    if (!rows.files.empty() && rows.files[0].predicted) {
      EXPECT_EQ(rows.files[0].result_text, "Found");
      // 0.007 is the pred column of a_tm. Reading the total by mistake would give 0.010.
      EXPECT_DOUBLE_EQ(rows.files[0].tm_pred, 0.007);
    }
    // Works from the rows read above, so reading has to come first. It shortens the files on disk,
    // after which a resumed run can append to them.
    cls_pred::cut_reports(d.path.string(), rows);
    EXPECT_EQ(lines_of(slurp(d.path / "tm.csv")).size(), c.tm_rows + 1);
    EXPECT_EQ(lines_of(slurp(d.path / "detail.csv")).size(), c.detail_rows + 1);
    EXPECT_EQ(lines_of(slurp(d.path / "results.csv")).size(), c.results_rows + 1);
    // A half-written line left without its newline would be joined to the first row appended after
    // it.
    EXPECT_EQ(slurp(d.path / "results.csv").back(), '\n');
  }
  fixtures::temp_dir d;
  // The header has other columns than the tool writes, so the file must be refused with an error
  // and not taken for a report with no finished rows.
  d.write("tm.csv", "name something else\n");
  d.write("detail.csv", "name result x\n");
  EXPECT_THROW(cls_pred::read_finished_rows(d.path.string(), 1, false), cls_pred::error);
}

}  // namespace
