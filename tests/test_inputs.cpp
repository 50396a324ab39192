// Inputs as people keep them: nested class folders, symlinked folders, lists of files; through
// the tool on the real CIFAR-10 images and the published CIFAR-10 quick model.
#include <filesystem>
#include <fstream>
#include <map>
#include <set>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "cls_pred/batch/image_listing.h"
#include "cls_pred/batch/input_options.h"
#include "cls_pred/common/csv.h"
#include "cls_pred/common/paths.h"
#include "cls_pred/errors.h"
#include "cls_pred/output/row_names.h"
#include "fixtures/files.h"
#include "fixtures/shared_models.h"
#include "fixtures/tool_process.h"

namespace fs = std::filesystem;
using fixtures::lines_of;
using fixtures::run_tool;
using fixtures::slurp;
using fixtures::temp_dir;
using testing::HasSubstr;
using testing::Not;

namespace {

/// The shared CIFAR-10 images linked into one folder per class, every `every`-th image, every
/// other one a level deeper (cat/more/cat_0001.jpg). Returns the relative names made, sorted.
std::vector<std::string> class_tree(const fs::path& root, int every = 1) {
  std::vector<std::string> names;
  int k = 0, kept = 0;
  for (const auto& [file, label] : fixtures::shared_labels("cifar10")) {
    // Keeps the entries at positions 0, every, 2 * every and so on. every must not be 0, as it is
    // used as a divisor.
    if (k++ % every) continue;
    // The depth alternates on kept, which counts linked images only. Using k would fail for an
    // even step: with every = 20 the kept positions are 0, 20, 40, all even, and no image would
    // land in a "more" folder.
    const std::string rel = label + (kept++ % 2 ? "/more/" : "/") + file;
    fs::create_directories((root / rel).parent_path());
    // create_symlink throws if the name exists already, so root must not hold an earlier tree.
    fs::create_symlink(fs::path(fixtures::shared_images("cifar10")) / file, root / rel);
    names.push_back(rel);
  }
  // Sorting by whole relative path gives the order that a recursive run is expected to use, so the
  // list can be compared with results.csv directly.
  std::sort(names.begin(), names.end());
  return names;
}

/// results.csv as name -> the row without its name and time_pred.
std::map<std::string, std::vector<std::string>> verdicts(const fs::path& results) {
  std::map<std::string, std::vector<std::string>> out;
  const auto rows = cls_pred::read_csv(results.string());
  // Starts at 1 to skip the heading. The range from begin + 1 to end - 1 needs at least two
  // columns in each row. Because the result is a map, two runs compare equal whatever their row
  // order; use column() where order matters.
  for (std::size_t r = 1; r < rows.size(); ++r)
    out[rows[r][0]] = std::vector<std::string>(rows[r].begin() + 1, rows[r].end() - 1);
  return out;
}

// Returns one column, counted from 0, with the rows in file order and the heading left out.
std::vector<std::string> column(const fs::path& results, std::size_t c) {
  std::vector<std::string> out;
  const auto rows = cls_pred::read_csv(results.string());
  for (std::size_t r = 1; r < rows.size(); ++r) out.push_back(rows[r][c]);
  return out;
}

// Reduces a nested name to its file name, so cat/more/cat_0001.jpg can be looked up in the flat
// run as cat_0001.jpg.
std::string bare(const std::string& name) { return cls_pred::path_split(name).second; }

/// eval's printed figures without the line naming the files it wrote.
std::string figures(const std::string& out) {
  // The "written: " lines hold output paths, which differ between two folders even when all
  // figures agree.
  std::string kept;
  for (const auto& line : lines_of(out))
    if (line.rfind("written: ", 0) != 0) kept += line + "\n";
  return kept;
}

class inputs : public testing::Test {
 protected:
  void SetUp() override {
    std::string reason;
    // GTEST_SKIP returns from SetUp at once and the test body does not run, so no test sees an
    // empty config.
    if (!fixtures::have_shared(&reason)) GTEST_SKIP() << reason;
    config = fixtures::write_cifar_config(t.path.string());
  }
  fixtures::tool_result tool(std::vector<std::string> args) {
    // The option goes in front of the given arguments. Subcommands such as eval and merge need
    // their own name first, so the tests call run_tool directly for them.
    args.insert(args.begin(), {"--model_config", config});
    return run_tool(args, t.path);
  }
  // gtest builds a new fixture object for each test, so each one gets its own temp_dir object and
  // writes its configuration there.
  temp_dir t{"inputs"};
  std::string config;
};

TEST_F(inputs, a_recursive_run_over_class_folders_gives_the_flat_runs_verdicts_and_eval_from_folders_its_figures) {
  const fs::path tree = t.path / "val";
  const auto names = class_tree(tree);
  // A relative link target is resolved from the folder holding the link, so ".." in val/cat means
  // val. Without loop detection the walk would descend through cat/loop/cat/loop without end.
  fs::create_directory_symlink("..", tree / "cat" / "loop");  // back to val/: walked once
  std::ofstream(tree / "dog" / "notes.txt") << "not an image";

  // The flat run over the same images is the yardstick for the nested one.
  const auto flat = tool({"--img_dir", fixtures::shared_images("cifar10"), "--pred_dir", (t.path / "flat").string(),
                          "--log_level", "error"});
  ASSERT_EQ(flat.status, 0) << flat.err;
  // With --check the tool only reports what it would do. Its count has to agree with the real run
  // below, and both leftovers, the text file and the loop, must be accounted for.
  const auto check = tool({"--img_dir", tree.string(), "--pred_dir", (t.path / "out").string(), "--recursive", "--check"});
  ASSERT_EQ(check.status, 0) << check.err;
  EXPECT_THAT(check.out, HasSubstr("images: 1000 .jpg files in " + tree.string() +
                                   " would be classified; skipped 1 .txt file, 1 folder walked already (symlink loop)"));
  // Four jobs are used on purpose: names, order and verdicts must not depend on which job finishes
  // first.
  const auto run = tool({"--img_dir", tree.string(), "--pred_dir", (t.path / "out").string(), "--recursive",
                         "--save_img", "True", "--jobs", "4"});
  ASSERT_EQ(run.status, 0) << run.err;
  const auto has = [&](const std::string& text) { return run.err.find(text) != std::string::npos; };
  EXPECT_TRUE(has("INFO: Found 1000 jpg files"));
  EXPECT_TRUE(has("WARNING: cat/loop: a folder walked already"));
  // The 50 airplane images directly in the class folder sort before airplane/more/, since
  // "airplane_" comes before "more", so the first one of the deeper folder is number 51.
  EXPECT_TRUE(has("INFO: 51/1000 airplane/more/airplane_0001.jpg"));  // in sorted order of relative paths

  const fs::path out = t.path / "out" / "val";
  // Compares the order of the rows as well as the names.
  EXPECT_EQ(column(out / "results.csv", 0), names);
  const auto nested = verdicts(out / "results.csv"), one = verdicts(t.path / "flat" / "cifar10" / "results.csv");
  // Equal sizes plus a match for each nested name rule out rows missing on either side. at()
  // throws if the flat run lacks a name.
  ASSERT_EQ(nested.size(), one.size());
  for (const auto& [name, row] : nested) EXPECT_EQ(row, one.at(bare(name))) << name;
  // tm.csv and detail.csv name the rows alike; the marked images keep the folders.
  const auto detail = lines_of(slurp(out / "detail.csv"));
  // One heading and 1000 images.
  ASSERT_EQ(detail.size(), 1001u);
  // Cutting at the first space is enough here because the generated names contain none.
  EXPECT_EQ(detail[1].substr(0, detail[1].find(' ')), names[0]);
  std::size_t marked = 0;
  for (const auto& name : names) {
    // verdicts() has dropped the name, so index 1 is column 2 of the file, the result that also
    // begins the marked image's name.
    const std::string result = nested.at(name)[1];
    EXPECT_TRUE(fs::is_regular_file(out / "images_pred" / cls_pred::marked_image_name(result + "_", name))) << name;
  }
  for (const auto& e : fs::recursive_directory_iterator(out / "images_pred")) marked += e.is_regular_file();
  // The loop above proved that each expected file is there; the total proves that nothing else is.
  EXPECT_EQ(marked, 1000u);
  EXPECT_TRUE(fs::is_regular_file(out / "images_pred" / "cat" / "more" / "Found_cat_0001.jpg"));

  // Class folders as labels give eval's figures of labels.csv to the last digit.
  const auto from_folders = run_tool({"eval", out.string(), "--labels-from-folders"}, t.path);
  ASSERT_EQ(from_folders.status, 0) << from_folders.err;
  const auto from_csv = run_tool({"eval", (t.path / "flat" / "cifar10").string(), "--labels",
                                  fixtures::shared_images("cifar10") + "/labels.csv"}, t.path);
  ASSERT_EQ(from_csv.status, 0) << from_csv.err;
  // Compares the printed text, so a figure that differs in its last digit fails. The folder names
  // must serve as labels exactly as labels.csv does.
  EXPECT_EQ(figures(from_folders.out), figures(from_csv.out));
  EXPECT_THAT(from_folders.out, HasSubstr("1000 labelled, 1000 evaluated"));
  EXPECT_THAT(slurp(out / "eval.json"), HasSubstr(R"("labels": "class folders")"));

  // A rerun replaces the marked images in their folders.
  const auto again = tool({"--img_dir", tree.string(), "--pred_dir", (t.path / "out").string(), "--recursive",
                           "--save_img", "True"});
  // The earlier marked images are spread over nested folders, so the clean-up has to search below
  // images_pred and not only in it.
  ASSERT_EQ(again.status, 0) << again.err;
  EXPECT_THAT(again.err, HasSubstr("Removed 1000 marked images of the earlier run"));
}

TEST_F(inputs, folders_that_are_not_classes_are_listed_and_tune_and_report_take_folder_labels) {
  const fs::path tree = t.path / "val";
  // Every tenth image is enough here: 100 of the 1000.
  const auto names = class_tree(tree, 10);
  fs::create_directories(tree / "misc");
  // Two readable images in a folder that is no class of the model. They are classified like the
  // rest, but their label "misc" can never be right.
  for (const char* f : {"a.jpg", "b.jpg"})
    fs::copy_file(fs::path(fixtures::shared_images("cifar10")) / "cat_0001.jpg", tree / "misc" / f);
  // An image directly in the root has no class folder and hence no label.
  fs::copy_file(fs::path(fixtures::shared_images("cifar10")) / "dog_0001.jpg", tree / "top.jpg");
  const auto run = tool({"--img_dir", tree.string(), "--pred_dir", (t.path / "out").string(), "--recursive",
                         "--log_level", "error"});
  ASSERT_EQ(run.status, 0) << run.err;
  const fs::path out = t.path / "out" / "val";

  // The same labels as a file, for comparison: misc is a label too, top.jpg has none.
  const fs::path labels = t.path / "labels.csv";
  {
    // The inner block closes the stream, so the whole file is on disk before eval reads it.
    std::ofstream l(labels);
    l << "file,label\n";
    // The label is the first path component only: cat/more/cat_0001.jpg is "cat", not "more".
    // Names without a slash are left out, just as a folder label cannot be had for them.
    for (const auto& n : column(out / "results.csv", 0))
      if (n.find('/') != std::string::npos) l << n << "," << n.substr(0, n.find('/')) << "\n";
  }
  const auto from_folders = run_tool({"eval", out.string(), "--labels-from-folders"}, t.path);
  ASSERT_EQ(from_folders.status, 0) << from_folders.err;
  EXPECT_THAT(from_folders.out, HasSubstr("folders that are not classes of the model: misc (2 images)\n"));
  const auto from_csv = run_tool({"eval", out.string(), "--labels", labels.string()}, t.path);
  ASSERT_EQ(from_csv.status, 0) << from_csv.err;
  // Folder labels add one leading notice and a blank line; everything after it must equal the
  // output for the label file.
  EXPECT_EQ(figures(from_folders.out),
            "folders that are not classes of the model: misc (2 images)\n\n" + figures(from_csv.out));
  EXPECT_THAT(from_folders.out, HasSubstr("results without a label (1):\n  top.jpg\n"));

  // Both calls differ only in where the labels come from and in the output file.
  const auto tune = [&](const std::vector<std::string>& labels_args, const std::string& to) {
    std::vector<std::string> a = {"tune", out.string(), "--model_config", config, "--precision", "0.9", "--out", to};
    a.insert(a.end(), labels_args.begin(), labels_args.end());
    return run_tool(a, t.path);
  };
  const auto tuned_folders = tune({"--labels-from-folders"}, (t.path / "f.json").string());
  ASSERT_EQ(tuned_folders.status, 0) << tuned_folders.err;
  const auto tuned_csv = tune({"--labels", labels.string()}, (t.path / "c.json").string());
  ASSERT_EQ(tuned_csv.status, 0) << tuned_csv.err;
  // Byte equality means that the tuned file must not record the source of its labels or its own
  // path.
  EXPECT_EQ(slurp(t.path / "f.json"), slurp(t.path / "c.json"));

  const auto both = run_tool({"eval", out.string(), "--labels-from-folders", "--labels", labels.string()}, t.path);
  // Two label sources at once are a usage error, status 2; neither silently wins.
  EXPECT_EQ(both.status, 2);
  EXPECT_THAT(both.err, HasSubstr("give one of --labels FILE and --labels-from-folders"));

  const auto report = run_tool({"report", out.string(), "--labels-from-folders"}, t.path);
  ASSERT_EQ(report.status, 0) << report.err;
  EXPECT_THAT(report.out, HasSubstr("with eval's figures"));
  EXPECT_THAT(slurp(out / "report_data.js"), HasSubstr(R"("labels":"class folders")"));
  // Thumbnails keep the relative path of their image, so equal file names in different folders
  // cannot overwrite each other.
  EXPECT_TRUE(fs::is_regular_file(out / "thumbs" / "0000" / names[0]));
}

TEST_F(inputs, a_list_runs_in_its_order_with_missing_duplicate_and_absolute_entries) {
  const fs::path dir = t.path / "photos";
  class_tree(dir, 100);  // cat/more/cat_0000.jpg, dog/more/dog_0000.jpg among them
  // A file outside --img_dir, which a list may name by its absolute path.
  const fs::path outside = t.path / "elsewhere" / "ship_0003.jpg";
  fs::create_directories(outside.parent_path());
  fs::copy_file(fs::path(fixtures::shared_images("cifar10")) / "ship_0003.jpg", outside);
  const fs::path list = t.path / "list.txt";
  std::ofstream(list) << "# chosen by hand\n"
                      << "dog/more/dog_0000.jpg\n"
                      << "\n"
                      << "   # an indented comment\n"
                      << "cat/more/cat_0000.jpg\r\n"
                      << (dir / "cat" / "more" / "cat_0000.jpg").string() << "\n"  // the same file, absolute
                      << "gone/nothing.jpg\n"
                      << outside.string() << "\n"
                      << "dog/./more/../more/dog_0000.jpg\n";  // the first entry again
  const auto run = tool({"--img_dir", dir.string(), "--pred_dir", (t.path / "out").string(), "--list",
                         list.string(), "--save_img", "True"});
  // One missing file fails its own row, not the run, so the status stays 0.
  ASSERT_EQ(run.status, 0) << run.err;
  EXPECT_THAT(run.out, HasSubstr("4 images in"));
  EXPECT_THAT(run.out, HasSubstr("1 failed"));
  EXPECT_THAT(run.err, HasSubstr(list.string() + " line 6: '" + (dir / "cat" / "more" / "cat_0000.jpg").string() +
                                 "' names the file of line 5 again; it runs once"));
  EXPECT_THAT(run.err, HasSubstr("line 9: 'dog/./more/../more/dog_0000.jpg' names the file of line 2 again"));
  EXPECT_THAT(run.err, HasSubstr("listed file gone/nothing.jpg does not exist; its row fails"));

  const fs::path out = t.path / "out" / "photos";
  // A name is kept as first listed. The absolute path stays absolute here because the file lies
  // outside the image folder.
  const std::vector<std::string> expected = {"dog/more/dog_0000.jpg", "cat/more/cat_0000.jpg", "gone/nothing.jpg",
                                             outside.string()};
  EXPECT_EQ(column(out / "results.csv", 0), expected);  // the list's order, not sorted
  EXPECT_EQ(column(out / "results.csv", 1), (std::vector<std::string>{"ok", "ok", "failed: missing file", "ok"}));
  EXPECT_EQ(column(out / "results.csv", 3)[3], "ship");
  EXPECT_TRUE(fs::is_regular_file(out / "images_pred" / "dog" / "more" / "Found_dog_0000.jpg"));
  // relative_path() drops the leading "/". It is needed because joining an absolute path with the
  // / operator would discard out / "images_pred" altogether.
  EXPECT_TRUE(fs::is_regular_file(out / "images_pred" / outside.relative_path().parent_path() / "Found_ship_0003.jpg"));

  // Resumed after its last row was lost, the list goes on where it was.
  std::string results = slurp(out / "results.csv");
  // Cuts off the last row. The search starts at size - 2 to step over the final newline and finds
  // the one before it, which is kept: "h\nr1\nr2\n" becomes "h\nr1\n". The file must end with a
  // newline for this to hold.
  results.erase(results.rfind('\n', results.size() - 2) + 1);
  std::ofstream(out / "results.csv", std::ios::trunc) << results;
  // As a run cut short leaves it: a record without an end (a completed run is not resumed).
  std::string record = slurp(out / "run.json");
  // 17 is the length of "completed": true with its quotes. If the text were not found, replace
  // would throw and the test would fail there instead of resuming a finished record.
  record.replace(record.find("\"completed\": true"), 17, "\"completed\": false");
  std::ofstream(out / "run.json", std::ios::trunc) << record;
  const auto resumed = tool({"--img_dir", dir.string(), "--pred_dir", (t.path / "out").string(), "--list",
                             list.string(), "--save_img", "True", "--resume"});
  ASSERT_EQ(resumed.status, 0) << resumed.err;
  // Only the lost row is run again. The rows still in the file count as done, the failed one among
  // them, and the new row must go to the end to restore the list's order.
  EXPECT_THAT(resumed.out, HasSubstr("1 images in"));
  EXPECT_EQ(column(out / "results.csv", 0), expected);

  const auto unreadable = tool({"--img_dir", dir.string(), "--pred_dir", (t.path / "out").string(), "--list",
                                (t.path / "no-list.txt").string()});
  // A list that cannot be read ends the run with status 1, unlike a single missing image, which
  // costs only its row.
  EXPECT_EQ(unreadable.status, 1);
  EXPECT_THAT(unreadable.err, HasSubstr("cannot read the list of files '" + (t.path / "no-list.txt").string() +
                                        "' (option list_file)"));
}

TEST_F(inputs, shards_of_a_nested_tree_merge_into_the_single_runs_reports_and_marked_folders) {
  const fs::path tree = t.path / "val";
  // 1000 / 20 = 50 images, a number that 3 shards cannot share equally, so uneven shards are
  // covered too.
  class_tree(tree, 20);
  const std::vector<std::string> common = {"--img_dir", tree.string(), "--recursive", "--save_img", "True",
                                           "--log_level", "error"};
  auto single = common;
  single.insert(single.end(), {"--pred_dir", (t.path / "single").string()});
  ASSERT_EQ(tool(single).status, 0);
  // The shards run one after the other into the same output folder. Merging comes only after the
  // last one, since it needs the results of all three.
  for (int i = 0; i < 3; ++i) {
    auto shard = common;
    shard.insert(shard.end(), {"--pred_dir", (t.path / "sharded").string(), "--shard", std::to_string(i) + "/3"});
    const auto r = tool(shard);
    ASSERT_EQ(r.status, 0) << r.err;
  }
  const auto merged = run_tool({"merge", (t.path / "sharded" / "val").string()}, t.path);
  ASSERT_EQ(merged.status, 0) << merged.err;
  const fs::path a = t.path / "single" / "val", b = t.path / "sharded" / "val";
  // verdicts() leaves the prediction times out, which no two runs share.
  EXPECT_EQ(verdicts(a / "results.csv"), verdicts(b / "results.csv"));
  // detail.csv is compared as text, so the merge must also restore the row order of the single
  // run.
  EXPECT_EQ(slurp(a / "detail.csv"), slurp(b / "detail.csv"));
  // Sets are used because a directory iterator promises no order. Each path is taken relative to
  // its own run's folder, otherwise no two would match.
  std::set<fs::path> one, other;
  for (const auto& e : fs::recursive_directory_iterator(a / "images_pred"))
    if (e.is_regular_file()) one.insert(e.path().lexically_relative(a));
  for (const auto& e : fs::recursive_directory_iterator(b / "images_pred"))
    if (e.is_regular_file()) other.insert(e.path().lexically_relative(b));
  EXPECT_EQ(one, other);
  // Guards against a comparison of two empty sets, which would pass without any marked image.
  EXPECT_EQ(one.size(), 50u);
}

// A plain TEST under its own suite name, so it also runs where the shared models are absent and
// the fixture would skip.
TEST(inputs_listing, symlinked_folders_are_walked_once_and_loops_named) {
  temp_dir t("listing");
  const fs::path root = t.path / "root";
  // The files hold just "x" because listing goes by name and never needs a readable image.
  for (const char* f : {"a/1.jpg", "a/b/2.JPG", "c/3.jpg", "top.jpg", "a/b/skip.png"}) t.write("root/" + std::string(f), "x");
  fs::create_directory_symlink("../..", root / "a" / "b" / "up");  // a loop back to root
  fs::create_directory_symlink(".", root / "c" / "self");          // a loop onto itself
  fs::create_directory_symlink(root / "c", root / "c2");           // a second way into c
  fs::create_directory_symlink(t.path / "missing", root / "dangling");
  cls_pred::input_options o;
  o.recursive = true;
  const auto listing = cls_pred::list_inputs(root.string(), o);
  // c2 gives no second entry for c/3.jpg, and the dangling link is no reason to stop. "2.JPG" is
  // accepted although the ending is compared as .jpg.
  EXPECT_EQ(listing.names, (std::vector<std::string>{"a/1.jpg", "a/b/2.JPG", "c/3.jpg", "top.jpg"}));
  // c2 leads into c, walked already under its own name (the first in sorted order).
  EXPECT_EQ(listing.loops, (std::vector<std::string>{"a/b/up", "c/self", "c2"}));
  EXPECT_EQ(listing.skipped.at(".png"), 1u);
  EXPECT_EQ(listing.skipped.at(""), 1u);  // the dangling link, a file without an ending
}

TEST(inputs_names, relative_names_marked_names_and_frame_names) {
  // Two dots within a name, as in x..y, are harmless; only a component that is exactly ".." is
  // refused.
  for (const std::string ok : {"a.jpg", "cat/0001.jpg", "a/b/c d.jpg", "x..y/z.jpg"})
    EXPECT_EQ(cls_pred::relative_name(ok, "name"), ok);
  // a/../../x.jpg climbs out of the folder only halfway through, so looking at the start of the
  // path is not enough. "./a.jpg" and "a//b.jpg" stay inside but are refused as well, which leaves
  // one spelling per file.
  for (const std::string bad : {"", "/abs.jpg", "../x.jpg", "a/../../x.jpg", "a//b.jpg", "./a.jpg", "a/.", "a/"}) {
    try {
      cls_pred::relative_name(bad, "image name");
      // Reached only when no error was thrown.
      ADD_FAILURE() << bad;
    } catch (const cls_pred::error& e) {
      EXPECT_THAT(e.what(), HasSubstr("image name '" + bad + "' is not a path inside its folder"));
    }
  }
  const struct {
    std::string prefix, name, marked;
  } cases[] = {
      {"Found_", "a.jpg", "Found_a.jpg"},
      {"None_", "cat/more/0001.jpg", "cat/more/None_0001.jpg"},
      {"Found_", "/data/x/a.jpg", "data/x/Found_a.jpg"},
      {"Found_", "clip.mp4#000123", "Found_clip.mp4#000123.jpg"},
      {"", "cam/clip.avi#1234567", "cam/clip.avi#1234567.jpg"},
      {"Found_", "a#12345.jpg", "Found_a#12345.jpg"},
  };
  // The prefix goes on the last component and the folders stay; a leading "/" is dropped to keep
  // the result relative. A frame name ends in # and at least six digits, and gets .jpg added
  // because it has no image ending of its own. "a#12345.jpg" is an ordinary file and stays as it
  // is.
  for (const auto& c : cases) EXPECT_EQ(cls_pred::marked_image_name(c.prefix, c.name), c.marked) << c.name;
  // The frame number is padded to six digits, the fewest that split_frame_name accepts, so the two
  // functions undo each other.
  EXPECT_EQ(cls_pred::frame_name("clip.mp4", 7), "clip.mp4#000007");
  EXPECT_EQ(cls_pred::split_frame_name("cam/clip.mp4#000123"), std::make_pair(std::string("cam/clip.mp4"), std::int64_t{123}));
  // Five digits are too few for a frame, so this is taken as a plain file name.
  EXPECT_FALSE(cls_pred::split_frame_name("clip.mp4#12345"));
  // The number must end the whole name. Here it ends a folder name, and the file below it is an
  // ordinary image.
  EXPECT_FALSE(cls_pred::split_frame_name("a#000001/b.jpg"));
}

}  // namespace
