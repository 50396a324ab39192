// Faults of a running tool: SIGKILL and Ctrl-C (SIGINT) in the middle of a run over 500 images.
// A FIFO named like an image holds the run at a known file (its read blocks until the test opens
// the other end), so the rows written before the fault are known exactly.
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <regex>
#include <thread>

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <opencv2/imgcodecs.hpp>

#include "cls_pred/common/csv.h"
#include "fixtures/files.h"
#include "fixtures/test_name.h"
#include "fixtures/tool_process.h"

namespace fs = std::filesystem;
using fixtures::lines_of;
using fixtures::slurp;

namespace {

constexpr int images = 500, held_at = 250;

std::string image_name(int i) { return fmt::format("img_{:04d}.jpg", i); }

struct held_run {
  fixtures::scratch_dir dir{"faults"};
  fixtures::tiny_model model = fixtures::tiny_model::write(dir.path / "model");
  fs::path img_dir = dir.path / "imgs", save_dir = dir.path / "out" / "imgs";

  held_run() {
    fs::create_directories(img_dir);
    std::vector<uchar> jpg;
    cv::imencode(".jpg", cv::Mat(24, 32, CV_8UC3, cv::Scalar(200, 40, 40)), jpg);
    for (int i = 0; i < images; ++i)
      if (i != held_at) dir.write("imgs/" + image_name(i), std::string(jpg.begin(), jpg.end()));
    const fs::path fifo = img_dir / image_name(held_at);
    EXPECT_EQ(::mkfifo(fifo.c_str(), 0666), 0);
  }
  std::string jobs = "1";  // the sequential run, or N workers reading and predicting ahead
  std::vector<std::string> args() const {
    return {"--model_config", model.config, "--img_dir", img_dir.string(), "--pred_dir", (dir.path / "out").string(),
            "--jobs", jobs};
  }
  /// Waits until the run has written the rows of every file before the FIFO (it then blocks on it).
  bool wait_until_held(const fixtures::tool_process& p) const {
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (std::chrono::steady_clock::now() < end) {
      // results.csv gets each file's last row.
      if (lines_of(slurp(save_dir / "results.csv")).size() == held_at + 1) return ::kill(p.pid(), 0) == 0;
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return false;
  }
  /// Lets the blocked read go on: the FIFO opens and ends at once, an undecodable image.
  void release() const {
    const int fd = ::open((img_dir / image_name(held_at)).c_str(), O_WRONLY);
    if (fd >= 0) ::close(fd);
  }
};

/// Every row of both tables complete and well-formed, in order, for files 0 .. rows-1.
void expect_rows(const fs::path& save_dir, int rows, int first_missing = -1) {
  const auto tm = lines_of(slurp(save_dir / "tm.csv"));
  const auto detail = lines_of(slurp(save_dir / "detail.csv"));
  const int expected = rows - (first_missing >= 0 && first_missing < rows ? 1 : 0);
  ASSERT_EQ(tm.size(), expected + 1u);
  ASSERT_EQ(detail.size(), expected + 1u);
  EXPECT_EQ(tm[0], "name total read save pred init resize detect filter");
  EXPECT_EQ(detail[0], "name result a b");
  const std::regex tm_row(R"(img_\d{4}\.jpg( \d+\.\d{3}){8})");
  const std::regex detail_row(R"(img_\d{4}\.jpg (Found|None) (0|\d\.\d{4}) (0|\d\.\d{4}))");
  int line = 1;
  for (int i = 0; i < rows; ++i) {
    if (i == first_missing) continue;
    EXPECT_TRUE(std::regex_match(tm[line], tm_row)) << tm[line];
    EXPECT_TRUE(std::regex_match(detail[line], detail_row)) << detail[line];
    EXPECT_EQ(tm[line].substr(0, 12), image_name(i));
    EXPECT_EQ(detail[line].substr(0, 12), image_name(i));
    ++line;
  }
  // The files end with a complete line: nothing half-written.
  EXPECT_EQ(slurp(save_dir / "tm.csv").back(), '\n');
  EXPECT_EQ(slurp(save_dir / "detail.csv").back(), '\n');
  EXPECT_EQ(slurp(save_dir / "results.csv").back(), '\n');
  // results.csv has a row for every file, the failed one included, each of the header's width.
  const auto results = cls_pred::read_csv((save_dir / "results.csv").string());
  ASSERT_EQ(results.size(), rows + 1u);
  for (int i = 0; i < rows; ++i) {
    const auto& r = results[i + 1];
    ASSERT_EQ(r.size(), results[0].size());
    EXPECT_EQ(r[0], image_name(i));
    EXPECT_EQ(r[1], i == first_missing ? "failed: unreadable image" : "ok");
  }
}

class faults : public ::testing::TestWithParam<const char*> {};

TEST_P(faults, sigkill_keeps_every_row_written_and_a_second_run_replaces_the_reports) {
  held_run r;
  r.jobs = GetParam();
  {
    fixtures::tool_process p(r.args(), r.dir.path);
    ASSERT_TRUE(r.wait_until_held(p)) << slurp(r.dir.path / "tool_stderr.txt");
    ASSERT_EQ(::kill(p.pid(), SIGKILL), 0);
    const auto killed = p.wait(30);
    EXPECT_EQ(killed.signal, SIGKILL);
  }
  expect_rows(r.save_dir, held_at);
  EXPECT_EQ(slurp(r.save_dir / "summary.txt"), "");

  // The FIFO becomes a real image; the second run goes through and replaces all three reports.
  fs::remove(r.img_dir / image_name(held_at));
  fs::copy_file(r.img_dir / image_name(0), r.img_dir / image_name(held_at));
  const auto again = fixtures::run_tool(r.args(), r.dir.path);
  ASSERT_EQ(again.status, 0) << again.err;
  expect_rows(r.save_dir, images);
  EXPECT_NE(slurp(r.save_dir / "summary.txt").find("Time Avg: "), std::string::npos);
}

TEST_P(faults, sigint_stops_at_the_next_file_closes_the_reports_and_exits_130) {
  held_run r;
  r.jobs = GetParam();
  fixtures::tool_process p(r.args(), r.dir.path);
  ASSERT_TRUE(r.wait_until_held(p)) << slurp(r.dir.path / "tool_stderr.txt");
  ASSERT_EQ(::kill(p.pid(), SIGINT), 0);
  std::this_thread::sleep_for(std::chrono::milliseconds(50));  // the signal lands while the read blocks
  r.release();
  const auto stopped = p.wait(30);
  EXPECT_EQ(stopped.status, 130) << stopped.err;
  EXPECT_NE(stopped.err.find(fmt::format("interrupted: the run stopped after {} of {} files", held_at + 1, images)),
            std::string::npos)
      << stopped.err;
  // The held file itself failed (its read found nothing); no file after it was started.
  EXPECT_NE(stopped.err.find(image_name(held_at)), std::string::npos);
  EXPECT_EQ(stopped.err.find(image_name(held_at + 1)), std::string::npos) << stopped.err;
  expect_rows(r.save_dir, held_at + 1, held_at);
  EXPECT_EQ(slurp(r.save_dir / "summary.txt"), "");
  EXPECT_EQ(stopped.out, "");  // no closing line of a finished run
}

TEST_P(faults, sigint_in_a_free_running_run_stops_it_with_the_rows_so_far) {
  held_run r;
  r.jobs = GetParam();
  fs::remove(r.img_dir / image_name(held_at));  // no FIFO: the run goes at full speed
  fixtures::tool_process p(r.args(), r.dir.path);
  // Signal as soon as the first rows are there; a run that finished first is no failure of the stop.
  const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while (lines_of(slurp(r.save_dir / "detail.csv")).size() < 3 && std::chrono::steady_clock::now() < end)
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  ::kill(p.pid(), SIGINT);
  const auto stopped = p.wait(30);
  ASSERT_TRUE(stopped.status == 130 || stopped.status == 0) << stopped.status << stopped.err;
  if (stopped.status == 0) GTEST_SKIP() << "the run finished before the signal arrived";
  const int rows = static_cast<int>(lines_of(slurp(r.save_dir / "detail.csv")).size()) - 1;
  EXPECT_LT(rows, images);
  // The held file is absent here, so rows run 0 .. rows without a gap except that name.
  expect_rows(r.save_dir, rows < held_at ? rows : rows + 1, held_at);
}

INSTANTIATE_TEST_SUITE_P(jobs, faults, ::testing::Values("1", "4"), [](const auto& info) {
  return fixtures::test_name(std::string(info.param) + (info.param == std::string("1") ? " worker" : " workers"));
});

}  // namespace
