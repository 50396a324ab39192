// `cls_pred report`: usage errors, a folder without results, and the page of a folder.
#include <filesystem>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "fixtures/files.h"
#include "fixtures/tool_process.h"

namespace fs = std::filesystem;
using fixtures::run_tool;
using fixtures::temp_dir;
using testing::HasSubstr;

namespace {

// Runs the tool as a separate process and checks its exit status and both output streams. Status 2
// stands for wrong usage, 1 for a folder that cannot be reported on, and 0 for success or help.
TEST(report_cli, usage_errors_name_the_argument) {
  temp_dir dir("report_cli");
  struct c {
    std::vector<std::string> args;
    std::string error;
  };
  // Each case is labelled in a failure message by its last argument.
  for (const auto& [args, error] : std::vector<c>{
           {{"report"}, "the argument RESULT_DIR is required"},
           {{"report", "a", "b"}, "unrecognized argument 'b' (one RESULT_DIR only)"},
           {{"report", "a", "--thumbs"}, "unrecognized argument '--thumbs'"},
           {{"report", "a", "--labels"}, "argument --labels: expected one argument"},
       }) {
    const auto r = run_tool(args, dir.path);
    EXPECT_EQ(r.status, 2) << args.back();
    EXPECT_THAT(r.err, HasSubstr("usage: cls_pred report RESULT_DIR [--labels FILE] [--img_dir DIR]")) << args.back();
    EXPECT_THAT(r.err, HasSubstr("cls_pred report: error: " + error)) << args.back();
  }
  // Help that was asked for is no error: it goes to standard output with status 0, whereas usage
  // errors go to standard error.
  const auto help = run_tool({"report", "--help"}, dir.path);
  EXPECT_EQ(help.status, 0);
  EXPECT_THAT(help.out, HasSubstr("--labels FILE"));
}

TEST(report_cli, writes_the_page_of_a_folder_and_names_one_without_results) {
  temp_dir dir("report_cli");
  // The folder exists but holds no results.csv yet, as the one written below goes into its out
  // subfolder.
  const auto none = run_tool({"report", dir.path.string()}, dir.path);
  EXPECT_EQ(none.status, 1);
  EXPECT_THAT(none.err, HasSubstr("no results.csv in the result folder '" + dir.path.string() + "'"));

  dir.write("out/results.csv",
            "name,status,result,class,confidence,top1_class,top1_prob,pieces,votes,time_pred\n"
            "a.jpg,ok,Found,cat,0.75,cat,0.75,1,1,0.001000\n"
            "b.jpg,failed: unreadable image,,,,,,,,\n");
  const auto labels = dir.write("labels.csv", "file,label\na.jpg,cat\nb.jpg,dog\n");
  // Here the option and its value are joined by an equals sign. No image folder is given, and the
  // expected line counts 0 thumbnails.
  const auto r = run_tool({"report", (dir.path / "out").string(), "--labels=" + labels.string()}, dir.path);
  EXPECT_EQ(r.status, 0) << r.err;
  // The failed row counts among the 2 files as well as in the 1 failed.
  EXPECT_EQ(r.out, "report of 2 files (1 failed, 0 thumbnails, with eval's figures): " +
                       (dir.path / "out" / "report.html").string() + "\n");
  EXPECT_TRUE(fs::is_regular_file(dir.path / "out" / "report_data.js"));
}

}  // namespace
