// Merging shard folders: rows in sorted-name order, the summary recomputed, images linked, and
// refusals of shard sets that would not give one run's reports.
#include <algorithm>
#include <filesystem>
#include <fstream>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "cls_pred/batch/merge.h"
#include "cls_pred/batch/report_files.h"
#include "cls_pred/batch/run_record.h"
#include "cls_pred/batch/run_stats.h"
#include "fixtures/capture.h"
#include "fixtures/files.h"

using namespace cls_pred;
namespace fs = std::filesystem;
using fixtures::lines_of;
using fixtures::slurp;
using fixtures::temp_dir;
using testing::HasSubstr;

namespace {

TEST(merge, tm_row_name_and_pred) {
  // A row is a name followed by eight numbers, and the fourth number is the one returned. Names
  // may contain spaces, even two in a row, and must come back unchanged.
  const auto row = tm_row("with  two spaces.jpg", 0.5, 0.1, 0.2, {0.25, 0.01, 0.02, 0.03, 0.04});
  EXPECT_EQ(tm_row_name_and_pred(row), (std::pair<std::string, double>{"with  two spaces.jpg", 0.25}));
  EXPECT_EQ(tm_row_name_and_pred("a.jpg 1 2 3 4 5 6 7 8"), (std::pair<std::string, double>{"a.jpg", 4.0}));
  // In turn: nothing at all, no numbers, seven numbers, a field that is not a number, eight
  // numbers with no name before them, and a trailing space.
  for (const std::string bad : {"", "a.jpg", "a.jpg 1 2 3 4 5 6 7", "a.jpg 1 2 3 x 5 6 7 8", "1 2 3 4 5 6 7 8",
                                "a.jpg 1 2 3 4 5 6 7 8 "})
    EXPECT_EQ(tm_row_name_and_pred(bad), std::nullopt) << "'" << bad << "'";
}

TEST(merge, summary_complete_needs_the_fixed_block) {
  auto lines = summary_lines(run_summary{});
  EXPECT_TRUE(summary_complete(lines));
  lines.push_back("a hook line");
  EXPECT_TRUE(summary_complete(lines));
  EXPECT_FALSE(summary_complete({}));
  // Six lines cut into the fixed block, so the summary counts as unfinished.
  lines.resize(6);
  EXPECT_FALSE(summary_complete(lines));
  // Dropping the first line and adding an empty one keeps the line count, so this passes only if
  // the content is checked as well as the length.
  auto shifted = summary_lines(run_summary{});
  shifted.erase(shifted.begin());
  shifted.push_back("");
  EXPECT_FALSE(summary_complete(shifted));
}

// One image's results, from which both the shard reports and the expected merged reports are
// built. Empty marks mean nothing was found and give the text "None".
struct row {
  std::string name;
  double tm_pred;
  det_dict marks;
};

const std::vector<std::string> classes = {"cat", "dog"};

/// Writes a shard folder as a finished run does, through the run's own report writers.
void write_shard(const fs::path& result_dir, const shard& s, const std::vector<row>& rows, bool finished = true,
                 const std::vector<std::string>& shard_classes = classes) {
  const fs::path dir = result_dir / shard_folder_name(s);
  fs::create_directories(dir);
  report_files reports(dir.string(), shard_classes);
  run_stats stats;
  for (const auto& r : rows) {
    // Callers pass the full row list and each shard keeps just the names that map to it, so
    // writing all shards of one count spreads every row exactly once.
    if (shard_of_name(r.name, s.count) != s.index) continue;
    const std::string text = r.marks.empty() ? "None" : "Found";
    reports.add_tm_row(tm_row(r.name, r.tm_pred + 0.01, 0.004, 0.006, {r.tm_pred, 0.001, 0.002, 0.003, 0.0}));
    reports.add_detail_row(detail_row(r.name, text, shard_classes, r.marks));
    stats.add(r.tm_pred);
    for (const std::string kind : {"pred", "mark"}) {
      fs::create_directories(dir / ("images_" + kind));
      // The content records kind and name, so a merged image can be traced back to its source.
      std::ofstream(dir / ("images_" + kind) / (text + "_" + r.name)) << kind << " of " << r.name;
    }
  }
  // An unfinished run leaves its tables and images behind but gets no summary.
  if (!finished) return;
  for (const auto& l : summary_lines(stats.summary())) reports.add_summary_line(l);
  // This line must not reach the merged summary, which is recomputed and takes hook lines only
  // from the merge call.
  reports.add_summary_line("the shard's own hook line");
  reports.close();
}

// Gives 42 rows whose creation order is not name order: "img_10.jpg" sorts before "img_2.jpg", and
// "Z.JPG" comes ahead of the lower-case names. Where k is a multiple of 3, nothing is found.
std::vector<row> sample_rows() {
  std::vector<row> rows;
  for (int k = 0; k < 40; ++k)
    rows.push_back({"img_" + std::to_string(k) + ".jpg", 0.1 + 0.01 * k,
                    k % 3 ? det_dict{{"dog", 0.5 + 0.01 * k}} : det_dict{}});
  rows.push_back({"with space.jpg", 0.07, {{"cat", 0.91234}}});
  rows.push_back({"Z.JPG", 0.9, {}});
  return rows;
}

// The parameter tells whether rows are sorted by name before the shards are written.
class merge_order : public testing::TestWithParam<bool> {};

// Shards in name order (as a run writes them) are merged as they are read; shards a host's hook
// reordered are sorted first. Both give the same reports.
TEST_P(merge_order, equals_one_run_over_sorted_names) {
  temp_dir t;
  fixtures::host_guard g;
  auto rows = sample_rows();
  const auto by_name = [](const row& a, const row& b) { return a.name < b.name; };
  if (GetParam()) std::sort(rows.begin(), rows.end(), by_name);
  for (std::int64_t i = 0; i < 3; ++i) write_shard(t.path, {i, 3}, rows);
  fs::create_directories(t.path / "not-a-shard");  // other entries are left alone

  // From here the expected reports are built as a single run over all rows would write them. The
  // sort comes after the shards are written, so the unsorted variant keeps its order on disk.
  std::sort(rows.begin(), rows.end(), by_name);
  std::string tm = tm_header() + "\n", detail = detail_header(classes) + "\n";
  run_stats stats;
  for (const auto& r : rows) {
    const std::string text = r.marks.empty() ? "None" : "Found";
    tm += tm_row(r.name, r.tm_pred + 0.01, 0.004, 0.006, {r.tm_pred, 0.001, 0.002, 0.003, 0.0}) + "\n";
    detail += detail_row(r.name, text, classes, r.marks) + "\n";
    stats.add(r.tm_pred);
  }
  auto summary = summary_lines(stats.summary());
  // The merge's own hook line follows the fixed block; the hook lines of the shards are absent.
  summary.push_back("merge hook line");

  for (int round = 0; round < 2; ++round) {  // a second merge gives the same and loses nothing
    const auto r = merge_shards(t.path.string(), {false, {"merge hook line"}});
    EXPECT_EQ(r.count, 3);
    EXPECT_EQ(r.merged, (std::vector<std::int64_t>{0, 1, 2}));
    EXPECT_TRUE(r.left_out.empty());
    EXPECT_EQ(r.rows, rows.size());
    // Each row has one image in images_pred and one in images_mark, so 42 rows give 84.
    EXPECT_EQ(r.images, 2 * rows.size());
    EXPECT_EQ(slurp(t.path / "tm.csv"), tm);
    EXPECT_EQ(slurp(t.path / "detail.csv"), detail);
    EXPECT_EQ(lines_of(slurp(t.path / "summary.txt")), summary);
  }
  const auto info = g.host->texts(log_level::info);
  // The summary must also be logged as consecutive info lines, which is why the whole sequence is
  // searched for and not single lines.
  EXPECT_TRUE(std::search(info.begin(), info.end(), summary.begin(), summary.end()) != info.end());

  for (const auto& r : rows)
    for (const std::string kind : {"pred", "mark"}) {
      const std::string file = (r.marks.empty() ? "None_" : "Found_") + r.name;
      const fs::path merged = t.path / ("images_" + kind) / file;
      // The source folder is found from the name alone, by the same mapping that write_shard used.
      const fs::path own = t.path / shard_folder_name({shard_of_name(r.name, 3), 3}) / ("images_" + kind) / file;
      ASSERT_TRUE(fs::exists(merged)) << merged;
      // Equal content would not prove a link; equivalent() is true only if both paths lead to the
      // same file.
      EXPECT_TRUE(fs::equivalent(merged, own)) << "not a hard link: " << merged;
      EXPECT_EQ(slurp(merged), kind + " of " + r.name);
    }
}

INSTANTIATE_TEST_SUITE_P(shards, merge_order, testing::Values(false, true),
                         [](const testing::TestParamInfo<bool>& i) { return i.param ? "in_name_order" : "reordered"; });

TEST(merge, a_name_with_two_rows_is_refused_in_either_order) {
  for (const bool sorted : {false, true}) {
    temp_dir t;
    fixtures::host_guard g;
    auto rows = sample_rows();
    // img_5.jpg is repeated before img_3.jpg, so in the unsorted variant the first repeat in file
    // order is not the smallest name. Both variants must still report img_3.jpg.
    rows.push_back(rows[5]);
    rows.push_back(rows[3]);
    // The smallest repeated name, as a sort of every row meets it first.
    const std::string first = std::min(rows[3].name, rows[5].name);
    // The sort moves rows, so the expected name has to be taken by index before this point.
    if (sorted) std::sort(rows.begin(), rows.end(), [](const row& a, const row& b) { return a.name < b.name; });
    for (std::int64_t i = 0; i < 3; ++i) write_shard(t.path, {i, 3}, rows);
    try {
      merge_shards(t.path.string());
      ADD_FAILURE() << "merged";
    } catch (const error& e) {
      EXPECT_THAT(e.what(), HasSubstr("'" + first + "' has rows in two shard folders")) << sorted;
    }
  }
}

TEST(merge, refuses_shard_sets_that_are_not_one_run) {
  const auto rows = sample_rows();
  // One way to damage a good set of three shards, with the text the refusal must contain. The flag
  // marks damage that concerns the set as a whole, where leaving out one shard does not help.
  struct c {
    std::string what;
    std::function<void(const fs::path&)> spoil;
    std::string message;
    bool refused_even_when_partial;
  };
  const auto shard_dir = [](const fs::path& d, std::int64_t i) { return d / shard_folder_name({i, 3}); };
  // The {0, 2} case adds a fourth folder beside the three, hence "2 (1 folders), 3 (3 folders)".
  // The tm.csv case appends a row with no partner in detail.csv. The copied reports of the last
  // case agree with each other, so only the check of names against the shard index can find them.
  const std::vector<c> cases = {
      {"no shard folders", [](const fs::path& d) { for (std::int64_t i = 0; i < 3; ++i) fs::remove_all(d / shard_folder_name({i, 3})); },
       "no shard folders", true},
      {"different N", [&](const fs::path& d) { write_shard(d, {0, 2}, rows); }, "different shard counts: 2 (1 folders), 3 (3 folders)", true},
      {"other classes", [&](const fs::path& d) { write_shard(d, {2, 3}, rows, true, {"cat", "cow"}); }, "different models",
       true},
      {"a missing shard", [&](const fs::path& d) { fs::remove_all(shard_dir(d, 1)); }, "shard-0001-of-0003: missing",
       false},
      {"a run that did not complete", [&](const fs::path& d) { write_shard(d, {1, 3}, rows, false); },
       "shard-0001-of-0003: its run did not complete", false},
      {"a finished summary but a record without an end (stopped between the two)",
       [&](const fs::path& d) {
         run_record r = new_run_record(args{}, "/photos", shard_dir(d, 1).string());
         write_run_record(shard_dir(d, 1).string(), r);
       },
       "shard-0001-of-0003: its run is not complete (run.json records no end); finish it with --resume", false},
      {"a run record that cannot be read", [&](const fs::path& d) { std::ofstream(shard_dir(d, 1) / "run.json") << "{"; },
       "shard-0001-of-0003/run.json is not a run record of cls_pred", false},
      {"tables that do not match",
       [&](const fs::path& d) { std::ofstream(shard_dir(d, 2) / "tm.csv", std::ios::app) << "x.jpg 1 1 1 1 1 1 1 1\n"; },
       "tm.csv has", false},
      {"a name of another shard",
       [&](const fs::path& d) {
         // Shard 0's reports copied into shard 1's folder.
         for (const char* f : {"tm.csv", "detail.csv", "summary.txt"})
           fs::copy_file(shard_dir(d, 0) / f, shard_dir(d, 1) / f, fs::copy_options::overwrite_existing);
       },
       "which belongs to shard 0 of 3", false},
  };
  for (const auto& k : cases) {
    for (const bool partial : {false, true}) {
      temp_dir t;
      // Every case and mode starts from three fresh, complete shards, so damage from one case
      // cannot leak into the next.
      for (std::int64_t i = 0; i < 3; ++i) write_shard(t.path, {i, 3}, rows);
      k.spoil(t.path);
      // Installed after the shards are written and spoiled, so the captured log belongs to the
      // merge.
      fixtures::host_guard g;
      if (!partial || k.refused_even_when_partial) {
        try {
          merge_shards(t.path.string(), {partial, {}});
          ADD_FAILURE() << "merged " << k.what;
        } catch (const error& e) {
          EXPECT_THAT(e.what(), HasSubstr(k.message)) << k.what;
          // Where leaving out a shard would help, the refusal has to name the option that allows
          // it.
          if (!partial && !k.refused_even_when_partial) {
            EXPECT_THAT(e.what(), HasSubstr("--allow-partial")) << k.what;
          }
        }
        // A refused merge leaves no summary and no image folder in the result directory, so all
        // checks must pass before these are written.
        EXPECT_FALSE(fs::exists(t.path / "summary.txt")) << k.what;
        EXPECT_FALSE(fs::exists(t.path / "images_pred")) << k.what;
        continue;
      }
      // Partial: the two good shards are merged and the bad one is named.
      const auto r = merge_shards(t.path.string(), {true, {}});
      EXPECT_EQ(r.merged.size(), 2u) << k.what;
      ASSERT_EQ(r.left_out.size(), 1u) << k.what;
      EXPECT_THAT(r.left_out[0], HasSubstr(k.message)) << k.what;
      // The reason returned in left_out must also be logged as an error, word for word.
      EXPECT_THAT(g.host->texts(log_level::error), testing::Contains(HasSubstr("Left out " + r.left_out[0])));
      // Each row adds 1 if its shard is among the merged ones and 0 otherwise.
      std::size_t expected = 0;
      for (const auto& row : rows)
        expected += std::count(r.merged.begin(), r.merged.end(), shard_of_name(row.name, 3));
      // The extra line is the table header.
      EXPECT_EQ(lines_of(slurp(t.path / "detail.csv")).size(), expected + 1) << k.what;
      EXPECT_TRUE(summary_complete(lines_of(slurp(t.path / "summary.txt")))) << k.what;
    }
  }
}

TEST(merge, partial_merge_needs_at_least_one_complete_shard) {
  temp_dir t;
  // Only shard 1 exists and it is unfinished. The count of 3 comes from its folder name, which is
  // enough to report shard 0 as missing.
  write_shard(t.path, {1, 3}, sample_rows(), false);
  fixtures::host_guard g;
  try {
    merge_shards(t.path.string(), {true, {}});
    ADD_FAILURE() << "merged nothing";
  } catch (const error& e) {
    EXPECT_THAT(e.what(), HasSubstr("no complete shard"));
    EXPECT_THAT(e.what(), HasSubstr("shard-0000-of-0003: missing"));
  }
}

}  // namespace
