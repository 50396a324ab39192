// Report formats, the run's log lines and the timing statistics, as pure functions.
#include <filesystem>
#include <fstream>

#include <gtest/gtest.h>

#include "cls_pred/batch/report_files.h"
#include "cls_pred/batch/run_lines.h"
#include "cls_pred/batch/run_stats.h"
#include "cls_pred/errors.h"
#include "fixtures/files.h"

using namespace cls_pred;
namespace fs = std::filesystem;
using fixtures::slurp;
using fixtures::temp_dir;

namespace {

// With no classes the header still ends in the space after "result", so header and rows keep the
// same shape for an empty class list.
TEST(report_format, headers) {
  EXPECT_EQ(tm_header(), "name total read save pred init resize detect filter");
  EXPECT_EQ(detail_header({"cat", "dog"}), "name result cat dog");
  EXPECT_EQ(detail_header({}), "name result ");
}

TEST(report_format, tm_row_rounds_to_three_decimals) {
  EXPECT_EQ(tm_row("a b.jpg", 1.23456, 0.0004, 0.0005001, {0.4567, 0, 0.1, 0.2, 0.0125}),
            "a b.jpg 1.235 0.000 0.001 0.457 0.000 0.100 0.200 0.013");
}

// The class list drives the row: each class is looked up in the marks and printed with four
// decimals, or as a bare 0 when absent. A mark whose class is not in the list, such as bird, is
// dropped.
TEST(report_format, detail_row_writes_zero_for_classes_without_a_mark) {
  struct c {
    std::vector<std::string> classes;
    det_dict marks;
    std::string expected;
  };
  for (const auto& [classes, marks, expected] : std::vector<c>{
           {{"cat", "dog"}, {{"dog", 0.91234f}}, "x.jpg Found 0 0.9123"},
           {{"cat", "dog"}, {}, "x.jpg Found 0 0"},
           {{"cat", "dog"}, {{"dog", 0.5f}, {"cat", 1.0f}}, "x.jpg Found 1.0000 0.5000"},  // class-list order
           {{"cat"}, {{"bird", 0.7f}}, "x.jpg Found 0"},
           {{"cat", "dog", "emu"}, {{"cat", 0.1f}, {"emu", 0.3f}}, "x.jpg Found 0.1000 0 0.3000"},  // a gap in the order
           {{}, {{"cat", 0.5f}}, "x.jpg Found "},  // empty class part after the second separator
       }) {
    EXPECT_EQ(detail_row("x.jpg", "Found", classes, marks), expected);
  }
}

// The name is padded to 50 columns after the counter, the result right-aligned in 10 and the time
// in 7 with its "s". For the first line that makes 6 + 50 + 1 + 10 + 1 + 7 = 75. These are minimum
// widths: a longer name or result is printed whole and pushes the rest to the right.
TEST(run_lines, progress_and_failed_lines) {
  const std::string line = progress_line(3, 120, "img_0003.jpg", "Found", 0.4567);
  EXPECT_EQ(line.size(), 75u);
  EXPECT_EQ(line, "3/120 img_0003.jpg" + std::string(38, ' ') + "      Found  0.457s");
  const std::string long_name(60, 'n');
  EXPECT_EQ(progress_line(1, 1, long_name + ".jpg", "None", 12.3456), "1/1 " + long_name + ".jpg       None 12.346s");
  EXPECT_EQ(progress_line(1, 2, "a.jpg", "a result text", 0), "1/2 a.jpg" + std::string(45, ' ') + " a result text  0.000s");
  EXPECT_EQ(failed_line(2, 4, "x.jpg"), "2/4 x.jpg" + std::string(45, ' ') + "    Failed!");
}

std::vector<std::string> summary_of(const std::vector<double>& times) {
  run_stats s;
  for (double t : times) s.add(t);
  return summary_lines(s.summary());
}

// The signed figures are distances from the average: for 0, 0.3 and 0.6 the average is 0.3, giving
// +0.300 and -0.300.
TEST(run_stats, summary_over_predicted_files_only) {
  const std::string rule(42, '~');
  struct c {
    std::vector<double> times;
    std::string avg, max, min;
  };
  for (const auto& [times, avg, max, min] : std::vector<c>{
           // Nothing predicted: every value 0.000.
           {{}, "Time Avg: 0.000s", "Time Max: 0.000s  +0.000s", "Time Min: 0.000s  -0.000s"},
           // One file is average, maximum and minimum at once.
           {{0.25}, "Time Avg: 0.250s", "Time Max: 0.250s  +0.000s", "Time Min: 0.250s  -0.000s"},
           // A first time of 0 is a real minimum, not "no value yet".
           {{0.0, 0.3, 0.6}, "Time Avg: 0.300s", "Time Max: 0.600s  +0.300s", "Time Min: 0.000s  -0.300s"},
           {{0.4, 0.2}, "Time Avg: 0.300s", "Time Max: 0.400s  +0.100s", "Time Min: 0.200s  -0.100s"},
           // Equal times whose sum rounds up must not print "+-0.000".
           {{0.1, 0.1, 0.1}, "Time Avg: 0.100s", "Time Max: 0.100s  +0.000s", "Time Min: 0.100s  -0.000s"},
       }) {
    // The empty strings at both ends are blank lines around the ruled block, so they count as part
    // of the summary.
    EXPECT_EQ(summary_of(times), (std::vector<std::string>{"", rule, avg, max, min, rule, ""}));
  }
}

TEST(report_files, rows_are_on_disk_as_soon_as_written) {
  temp_dir d;
  // The temporary stream closes at the end of this statement, so the old text is on disk before
  // the constructor has to replace it.
  std::ofstream(d.path / "tm.csv") << "an old report\n";
  report_files r(d.path.string(), {"cat", "dog"});
  EXPECT_EQ(slurp(d.path / "summary.txt"), "");
  EXPECT_EQ(slurp(d.path / "tm.csv"), "name total read save pred init resize detect filter\n");
  EXPECT_EQ(slurp(d.path / "detail.csv"), "name result cat dog\n");
  r.add_tm_row("a.jpg 1");
  r.add_detail_row("a.jpg None 0 0");
  // Read while r is still open, so this holds only if each added row is flushed at once.
  EXPECT_EQ(slurp(d.path / "tm.csv"), "name total read save pred init resize detect filter\na.jpg 1\n");
  EXPECT_EQ(slurp(d.path / "detail.csv"), "name result cat dog\na.jpg None 0 0\n");
  r.add_summary_line("");
  r.add_summary_line("x");
  r.close();
  EXPECT_EQ(slurp(d.path / "summary.txt"), "\nx\n");
}

// Two failures are provoked in the constructor: a file that cannot be opened, then one that opens
// but cannot be written.
TEST(report_files, errors_name_the_file) {
  temp_dir d;
  fs::create_directory(d.path / "detail.csv");  // in the way of the file
  try {
    report_files r(d.path.string(), {});
    FAIL() << "a directory in place of detail.csv was accepted";
  } catch (const error& e) {
    EXPECT_NE(std::string(e.what()).find((d.path / "detail.csv").string()), std::string::npos) << e.what();
  }
  fs::remove(d.path / "detail.csv");
  // The first attempt may have left a tm.csv, and create_symlink fails if the name is taken.
  // Removing a file that does not exist is no error.
  fs::remove(d.path / "tm.csv");
  if (!fs::exists("/dev/full")) GTEST_SKIP() << "no /dev/full to provoke a failed write";
  // Opening /dev/full succeeds and writing to it fails for lack of space, so the error appears
  // only if the header is flushed and the stream checked during construction.
  fs::create_symlink("/dev/full", d.path / "tm.csv");
  try {
    report_files r(d.path.string(), {});
    FAIL() << "a failed write of the tm.csv header went unnoticed";
  } catch (const error& e) {
    EXPECT_NE(std::string(e.what()).find("tm.csv"), std::string::npos) << e.what();
    EXPECT_NE(std::string(e.what()).find("No space left"), std::string::npos) << e.what();
  }
}

}  // namespace
