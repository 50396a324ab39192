// The progress line: on a terminal, with the per-image lines off, one line rewritten in place with
// the count, the rate and the time left; a pipe or a file gets none of it.
#include <signal.h>
#include <sys/stat.h>

#include <algorithm>
#include <fstream>
#include <regex>

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <opencv2/imgcodecs.hpp>

#include "cli/stderr_log.h"
#include "fixtures/files.h"
#include "fixtures/test_name.h"
#include "fixtures/tool_process.h"
#include "fixtures/watched_tool.h"

namespace fs = std::filesystem;
using fixtures::rewritten_lines;
using fixtures::screen_of;
using fixtures::stderr_to;
using testing::HasSubstr;
using testing::Not;

namespace {

std::string image_name(int i) { return fmt::format("img_{:04d}.jpg", i); }

struct folder_run {
  fixtures::scratch_dir dir{"progress"};
  fixtures::tiny_model model = fixtures::tiny_model::write(dir.path / "model");
  fs::path img_dir = dir.path / "photos";

  explicit folder_run(int count) {
    fs::create_directories(img_dir);
    for (int i = 0; i < count; ++i)
      cv::imwrite((img_dir / image_name(i)).string(),
                  cv::Mat(24, 32, CV_8UC3, i % 2 ? cv::Scalar(200, 40, 40) : cv::Scalar(40, 40, 200)));
  }
  std::vector<std::string> args(const std::string& log_level, const std::string& jobs,
                                std::vector<std::string> extra = {}) const {
    std::vector<std::string> a = {"--model_config", model.config, "--img_dir",   img_dir.string(),
                                  "--pred_dir",     (dir.path / "out").string(), "--log_level", log_level,
                                  "--jobs",         jobs};
    a.insert(a.end(), extra.begin(), extra.end());
    return a;
  }
};

/// The count drawn at the start of a progress line ("12/40 images ..." gives 12).
int count_of(const std::string& drawn) { return std::stoi(drawn.substr(0, drawn.find('/'))); }

struct progress_case {
  const char* name;
  stderr_to where;
  const char* log_level;
  const char* jobs;
  unsigned columns;
  bool progress;  // the line is expected
};

class progress_line : public ::testing::TestWithParam<progress_case> {};

TEST_P(progress_line, is_drawn_only_on_a_terminal_with_the_image_lines_off) {
  const auto& c = GetParam();
  constexpr int images = 40;
  folder_run r(images);
  fixtures::watched_tool tool(c.where, r.args(c.log_level, c.jobs), r.dir.path, c.columns);
  const auto done = tool.finish();
  ASSERT_EQ(done.status, 0) << done.err;
  // Standard output (a file here) holds the closing line alone, whatever standard error is.
  EXPECT_THAT(done.out, testing::StartsWith(fmt::format("{} images in ", images)));
  EXPECT_EQ(std::count(done.out.begin(), done.out.end(), '\n'), 1) << done.out;
  EXPECT_THAT(done.out, Not(testing::AnyOf(HasSubstr("\r"), HasSubstr("\033"))));

  const auto drawn = rewritten_lines(done.err);
  if (!c.progress) {
    EXPECT_THAT(drawn, testing::IsEmpty());
    EXPECT_THAT(done.err, Not(HasSubstr("\033")));
    EXPECT_THAT(done.err, Not(HasSubstr(" images (")));
    if (std::string(c.log_level) == "error") {
      EXPECT_EQ(done.err, "");
    } else {
      EXPECT_THAT(done.err, HasSubstr(fmt::format("INFO: 1/{} {}", images, image_name(0))));
    }
    return;
  }
  ASSERT_FALSE(drawn.empty()) << done.err;
  const std::string first = fmt::format("1/{} images (2%), ", images);
  const std::string last = fmt::format("{0}/{0} images (100%), ", images);
  const std::regex whole(R"((\d+)/40 images \((\d+)%\), \d+\.\d images/s, (\d+h \d\dm|\d+m \d\ds|\d+s) left)");
  for (const auto& d : drawn) {
    EXPECT_LT(d.size(), c.columns) << d;  // a line that wrapped could not be rewritten in place
    if (c.columns > 60) {
      EXPECT_TRUE(std::regex_match(d, whole)) << d;
    }
  }
  // On a narrow terminal the line is cut to its width: the start of it is what is left.
  const auto start = [&](const std::string& text) {
    return text.substr(0, std::min<std::size_t>(first.size(), c.columns - 1));
  };
  EXPECT_EQ(start(drawn.front()), start(first));
  EXPECT_EQ(start(drawn.back()), start(last));
  if (c.columns > 20) {
    EXPECT_TRUE(std::is_sorted(drawn.begin(), drawn.end(),
                               [](const std::string& a, const std::string& b) { return count_of(a) < count_of(b); }));
  }
  // The line is taken off at the end: the terminal shows nothing of it.
  EXPECT_THAT(screen_of(done.err), testing::IsEmpty()) << done.err;
}

INSTANTIATE_TEST_SUITE_P(
    where, progress_line,
    ::testing::Values(progress_case{"terminal", stderr_to::terminal, "error", "1", 100, true},
                      progress_case{"terminal_4_jobs", stderr_to::terminal, "error", "4", 100, true},
                      progress_case{"narrow_terminal", stderr_to::terminal, "error", "1", 16, true},
                      progress_case{"terminal_with_image_lines", stderr_to::terminal, "info", "1", 100, false},
                      progress_case{"pipe", stderr_to::pipe, "error", "1", 100, false},
                      progress_case{"pipe_4_jobs", stderr_to::pipe, "error", "4", 100, false},
                      progress_case{"file", stderr_to::file, "error", "1", 100, false}),
    fixtures::by_name);

TEST(progress_line, leaves_an_error_line_whole_and_comes_back_under_it) {
  constexpr int images = 30, broken = 17;
  folder_run r(images);
  std::ofstream(r.img_dir / image_name(broken), std::ios::trunc) << "not an image";
  fixtures::watched_tool tool(stderr_to::terminal, r.args("error", "1"), r.dir.path);
  const auto done = tool.finish();
  ASSERT_EQ(done.status, 0) << done.err;
  // What stays on the terminal is the error lines, each whole, and nothing of the progress line.
  const auto screen = screen_of(done.err);
  ASSERT_FALSE(screen.empty()) << done.err;
  for (const auto& line : screen) {
    EXPECT_THAT(line, testing::StartsWith("ERROR: ")) << done.err;
    EXPECT_THAT(line, Not(HasSubstr(" images (")));
  }
  EXPECT_THAT(screen.back(), testing::MatchesRegex(fmt::format("ERROR: {}/{} {} +Failed!", broken + 1, images,
                                                               image_name(broken))));
  // After the error the line is drawn again, and goes on to the end.
  const auto after = rewritten_lines(done.err.substr(done.err.find("Failed!")));
  ASSERT_FALSE(after.empty());
  EXPECT_GE(count_of(after.front()), broken);
  EXPECT_EQ(count_of(after.back()), images);
}

TEST(progress_line, shows_the_count_while_one_file_takes_long_and_a_resumed_run_counts_on) {
  constexpr int images = 30, held_at = 12;
  folder_run r(images);
  // A FIFO in place of one image holds the run there until it is killed.
  const fs::path held = r.img_dir / image_name(held_at), kept = r.dir.path / "held.jpg";
  fs::rename(held, kept);
  ASSERT_EQ(::mkfifo(held.c_str(), 0666), 0);
  {
    fixtures::watched_tool tool(stderr_to::terminal, r.args("error", "1"), r.dir.path);
    // Every file before the held one is finished, and the line says so while the run waits.
    const std::string waiting = fmt::format("\r{}/{} images ({}%), ", held_at, images, held_at * 100 / images);
    const bool shown = tool.wait_for(waiting);
    ASSERT_GT(tool.pid(), 0);
    ASSERT_EQ(::kill(tool.pid(), SIGKILL), 0);
    const auto killed = tool.finish();
    EXPECT_EQ(killed.signal, SIGKILL);
    ASSERT_TRUE(shown) << killed.err;
    for (const auto& d : rewritten_lines(killed.err)) {
      EXPECT_LE(count_of(d), held_at) << d;
    }
  }
  fs::remove(held);
  fs::rename(kept, held);

  fixtures::watched_tool resumed(stderr_to::terminal, r.args("error", "1", {"--resume"}), r.dir.path);
  const auto done = resumed.finish();
  ASSERT_EQ(done.status, 0) << done.err;
  const auto drawn = rewritten_lines(done.err);
  ASSERT_FALSE(drawn.empty()) << done.err;
  // The count goes on from the files finished before; the rate is this run's own.
  EXPECT_THAT(drawn.front(), testing::StartsWith(fmt::format("{}/{} images ({}%), ", held_at + 1, images,
                                                             (held_at + 1) * 100 / images)));
  EXPECT_THAT(drawn.back(), testing::StartsWith(fmt::format("{0}/{0} images (100%), ", images)));
  EXPECT_THAT(screen_of(done.err), testing::IsEmpty());
}

struct text_case {
  const char* name;
  cls_pred::run_progress progress;
  const char* text;
};

class progress_text : public ::testing::TestWithParam<text_case> {};

TEST_P(progress_text, counts_the_rate_of_this_run_and_the_time_left_at_it) {
  EXPECT_EQ(cli::progress_text(GetParam().progress), GetParam().text);
}

INSTANTIATE_TEST_SUITE_P(
    cases, progress_text,
    ::testing::Values(text_case{"no rate before any time has passed", {1, 10, 0, 0.0}, "1/10 images (10%)"},
                      text_case{"seconds left", {50, 200, 0, 10.0}, "50/200 images (25%), 5.0 images/s, 30s left"},
                      text_case{"minutes left", {10, 1000, 0, 10.0}, "10/1000 images (1%), 1.0 images/s, 16m 30s left"},
                      text_case{"hours left", {100, 1000000, 0, 10.0},
                                "100/1000000 images (0%), 10.0 images/s, 27h 46m left"},
                      // Resumed after 12 files: the one finished since counts for the rate.
                      text_case{"resumed run rates only its own files", {13, 30, 12, 0.5},
                                "13/30 images (43%), 2.0 images/s, 9s left"},
                      text_case{"resumed run at its end", {30, 30, 12, 9.0}, "30/30 images (100%), 2.0 images/s, 0s left"},
                      text_case{"empty run", {0, 0, 0, 0.0}, "0/0 images (100%)"}),
    fixtures::by_name);

}  // namespace
