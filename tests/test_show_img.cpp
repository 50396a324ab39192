// The inspection window, for real under Xvfb: size, place, keys, reuse; and no display at all.
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <iostream>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>
#include <opencv2/imgcodecs.hpp>

#include "cls_pred/cls_pred.h"
#include "fixtures/capture.h"
#include "fixtures/peers.h"

extern char** environ;

namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

/// Sets (or with nullopt removes) an environment variable until the end of the scope.
struct env_override {
  std::string name;
  std::optional<std::string> old;
  env_override(std::string n, std::optional<std::string> v) : name(std::move(n)) {
    if (const char* o = std::getenv(name.c_str())) old = o;
    v ? ::setenv(name.c_str(), v->c_str(), 1) : ::unsetenv(name.c_str());
  }
  ~env_override() { old ? ::setenv(name.c_str(), old->c_str(), 1) : ::unsetenv(name.c_str()); }
};

bool have_program(const std::string& name) {
  return std::system(("command -v " + name + " >/dev/null 2>&1").c_str()) == 0;
}

/// Output of a shell command (stderr dropped).
std::string capture(const std::string& cmd) {
  std::string out;
  if (FILE* f = ::popen((cmd + " 2>/dev/null").c_str(), "r")) {
    char buf[512];
    for (std::size_t n; (n = std::fread(buf, 1, sizeof buf, f)) > 0;) out.append(buf, n);
    ::pclose(f);
  }
  return out;
}

/// A child process this test started; ended by its own pid when the test ends.
struct child {
  pid_t pid = -1;
  int in = -1, out = -1;
  std::string pending;

  child(std::vector<std::string> argv, const std::string& display, bool pipes) {
    std::vector<std::string> env{"DISPLAY=" + display};
    for (char** e = environ; *e; ++e)
      if (std::string(*e).rfind("DISPLAY=", 0) != 0 && std::string(*e).rfind("QT_QPA_PLATFORM=", 0) != 0)
        env.emplace_back(*e);
    std::vector<char*> a, en;
    for (auto& s : argv) a.push_back(s.data());
    for (auto& s : env) en.push_back(s.data());
    a.push_back(nullptr);
    en.push_back(nullptr);
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    int to_child[2] = {-1, -1}, from_child[2] = {-1, -1};
    if (pipes && ::pipe(to_child) == 0 && ::pipe(from_child) == 0) {
      posix_spawn_file_actions_adddup2(&fa, to_child[0], 0);
      posix_spawn_file_actions_adddup2(&fa, from_child[1], 1);
      posix_spawn_file_actions_addclose(&fa, to_child[1]);
      posix_spawn_file_actions_addclose(&fa, from_child[0]);
    } else {
      posix_spawn_file_actions_addopen(&fa, 1, "/dev/null", O_WRONLY, 0);
      posix_spawn_file_actions_addopen(&fa, 2, "/dev/null", O_WRONLY, 0);
    }
    if (posix_spawnp(&pid, a[0], &fa, nullptr, a.data(), en.data()) != 0) pid = -1;
    posix_spawn_file_actions_destroy(&fa);
    if (pipes) {
      ::close(to_child[0]);
      ::close(from_child[1]);
      in = to_child[1];
      out = from_child[0];
    }
  }
  ~child() {
    close_input();
    if (out >= 0) ::close(out);
    if (pid > 0 && ::waitpid(pid, nullptr, WNOHANG) == 0) {
      ::kill(pid, SIGTERM);
      ::waitpid(pid, nullptr, 0);
    }
  }
  void close_input() {
    if (in >= 0) ::close(in);
    in = -1;
  }
  /// The next line of its stdout, or nullopt after `limit`.
  std::optional<std::string> line(std::chrono::milliseconds limit = 20s) {
    const auto end = std::chrono::steady_clock::now() + limit;
    for (;;) {
      if (auto nl = pending.find('\n'); nl != std::string::npos) {
        std::string l = pending.substr(0, nl);
        pending.erase(0, nl + 1);
        return l;
      }
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now());
      if (left.count() <= 0) return std::nullopt;
      pollfd p{out, POLLIN, 0};
      if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) continue;
      char buf[256];
      const ssize_t n = ::read(out, buf, sizeof buf);
      if (n <= 0) return std::nullopt;
      pending.append(buf, static_cast<std::size_t>(n));
    }
  }
  /// Whether it has ended (it is then reaped).
  bool ended() {
    if (pid > 0 && ::waitpid(pid, nullptr, WNOHANG) == pid) pid = -1;
    return pid <= 0;
  }
  /// Exit status once it ends, -1 when it is still running after `limit`.
  int wait_exit(std::chrono::milliseconds limit = 10s) {
    const auto end = std::chrono::steady_clock::now() + limit;
    int status = 0;
    while (std::chrono::steady_clock::now() < end) {
      if (::waitpid(pid, &status, WNOHANG) == pid) {
        pid = -1;
        return WIFEXITED(status) ? WEXITSTATUS(status) : 128;
      }
      std::this_thread::sleep_for(20ms);
    }
    return -1;
  }
};

template <typename F>
bool eventually(F ok, std::chrono::milliseconds limit = 20s) {
  const auto end = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < end) {
    if (ok()) return true;
    std::this_thread::sleep_for(50ms);
  }
  return ok();
}

/// An Xvfb of the test's own. The server takes a free display number itself (-displayfd) and
/// says which, so suites running at the same moment never race for one.
struct xvfb_server {
  pid_t pid = -1;
  std::string display;  ///< ":N"; empty when the server did not start

  explicit xvfb_server(const std::string& screen) {
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0) return;
    // -noreset: without it the server resets whenever its last client leaves, as xdotool does
    // just before the helper connects.
    std::vector<std::string> argv{"Xvfb", "-displayfd", "3", "-noreset", "-screen", "0", screen, "-nolisten", "tcp"};
    std::vector<char*> a;
    for (auto& s : argv) a.push_back(s.data());
    a.push_back(nullptr);
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_adddup2(&fa, fds[1], 3);
    posix_spawn_file_actions_addopen(&fa, 1, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&fa, 2, "/dev/null", O_WRONLY, 0);
    if (posix_spawnp(&pid, a[0], &fa, nullptr, a.data(), environ) != 0) pid = -1;
    posix_spawn_file_actions_destroy(&fa);
    ::close(fds[1]);
    std::string number;
    const auto end = std::chrono::steady_clock::now() + 20s;
    while (pid > 0 && number.find('\n') == std::string::npos && std::chrono::steady_clock::now() < end) {
      pollfd p{fds[0], POLLIN, 0};
      if (::poll(&p, 1, 100) <= 0) continue;
      char buf[16];
      const ssize_t n = ::read(fds[0], buf, sizeof buf);
      if (n <= 0) break;  // the server ended without a display
      number.append(buf, static_cast<std::size_t>(n));
    }
    ::close(fds[0]);
    if (const auto nl = number.find('\n'); nl != std::string::npos && nl > 0) display = ":" + number.substr(0, nl);
  }
  ~xvfb_server() {
    if (pid > 0) {
      ::kill(pid, SIGTERM);
      ::waitpid(pid, nullptr, 0);
    }
  }
  xvfb_server(const xvfb_server&) = delete;
  xvfb_server& operator=(const xvfb_server&) = delete;
};

/// A display number nobody serves, searched from `first`: far above the numbers -displayfd hands
/// out (it counts up from 0), so no server of a test takes it meanwhile.
std::string free_display(int first) {
  for (int n = first; n < first + 100; ++n)
    if (!fs::exists("/tmp/.X11-unix/X" + std::to_string(n)) && !fs::exists("/tmp/.X" + std::to_string(n) + "-lock"))
      return ":" + std::to_string(n);
  return "";
}

struct rect {
  int x0 = -1, y0 = -1, x1 = -1, y1 = -1;  // inclusive; -1 when nothing matched
};

/// Bounding box of the screen pixels for which `match` holds.
template <typename F>
rect screen_box(const std::string& display, const fs::path& shot, F match) {
  rect r;
  if (std::system(("DISPLAY=" + display + " import -window root png:" + shot.string() + " 2>/dev/null").c_str()) != 0)
    return r;
  const cv::Mat im = cv::imread(shot.string());
  for (int y = 0; y < im.rows; ++y)
    for (int x = 0; x < im.cols; ++x)
      if (match(im.at<cv::Vec3b>(y, x))) {
        if (r.x0 < 0 || x < r.x0) r.x0 = x;
        if (r.y0 < 0) r.y0 = y;
        r.x1 = std::max(r.x1, x);
        r.y1 = y;
      }
  return r;
}

TEST(show_img, window_under_xvfb) {
  for (const char* p : {"Xvfb", "xdotool", "xwininfo", "import"})
    if (!have_program(p)) {
      const std::string why = std::string(p) + " is not installed (scripts/install-deps installs it)";
      fixtures::peer_missing(why);
      GTEST_SKIP() << why;
    }
  const xvfb_server xvfb("1600x1000x24");
  ASSERT_FALSE(xvfb.display.empty()) << "Xvfb did not start";
  const std::string display = xvfb.display;
  const std::string x = "DISPLAY=" + display + " ";
  ASSERT_TRUE(eventually([&] { return !capture(x + "xdotool getdisplaygeometry").empty(); })) << "Xvfb does not answer";

  const fs::path shot = fs::temp_directory_path() / ("cls_pred_screen_" + std::to_string(::getpid()) + ".png");
  // Now and then, in full suites on this machine, the X server refused the helper's connection
  // ("could not connect to display") right after it had answered xdotool, so the helper ended
  // before it had a window: that is the X server's doing, not the tool's, and the helper is
  // started once more then. A loaded machine may take long to map the window.
  std::optional<child> started;
  std::string id;
  for (int attempt = 0; attempt < 2 && id.empty(); ++attempt) {
    started.emplace(std::vector<std::string>{CLS_PRED_SHOW_IMG_HELPER}, display, true);
    ASSERT_GT(started->pid, 0);
    EXPECT_EQ(started->line(), "show image: first");
    eventually([&] {
      return !(id = capture(x + "xdotool search --onlyvisible --name '^Example$'")).empty() || started->ended();
    }, 60s);
    if (id.empty()) std::cerr << "the helper ended without a window (attempt " << attempt + 1 << ")\n";
  }
  ASSERT_FALSE(id.empty()) << "no window of the helper";
  child& helper = *started;
  id = id.substr(0, id.find('\n'));

  // The window starts at the image's own size, at (600, 20); nothing else is drawn on the screen.
  const std::string info = capture(x + "xwininfo -id " + id);
  for (const char* field : {"Absolute upper-left X:  600", "Absolute upper-left Y:  20", "Width: 640", "Height: 480"})
    EXPECT_NE(info.find(field), std::string::npos) << field << " in\n" << info;
  const auto drawn = [](const cv::Vec3b& p) { return p[0] || p[1] || p[2]; };
  const rect win = screen_box(display, shot, drawn);
  EXPECT_EQ((std::vector<int>{win.x0, win.y0, win.x1, win.y1}), (std::vector<int>{600, 20, 1239, 499}));
  const auto green = [](const cv::Vec3b& p) { return p[1] > 150 && p[0] < 60 && p[2] < 60; };
  const rect g = screen_box(display, shot, green);
  EXPECT_TRUE(g.x0 >= 600 && g.x1 <= 1239 && g.y0 >= 20 && g.y1 <= 499 && g.x1 - g.x0 > 300) << "the green image";

  // Another key returns and leaves the window open; the second call reuses it.
  ASSERT_EQ(std::system((x + "xdotool windowfocus --sync " + id + " key a").c_str()), 0);
  EXPECT_EQ(helper.line(), "returned first");
  const auto blue = [](const cv::Vec3b& p) { return p[0] > 150 && p[1] < 60 && p[2] < 60; };
  EXPECT_TRUE(eventually([&] { return screen_box(display, shot, blue).x0 >= 600; })) << "the second image";
  EXPECT_EQ(capture(x + "xdotool search --onlyvisible --name '^Example$'"), id + "\n") << "one window, reused";

  // Escape closes every window; the call printed nothing, having no message.
  ASSERT_EQ(std::system((x + "xdotool windowfocus --sync " + id + " key Escape").c_str()), 0);
  EXPECT_EQ(helper.line(), "returned second");
  EXPECT_TRUE(eventually([&] { return capture(x + "xdotool search --onlyvisible --name '^Example$'").empty(); }));
  EXPECT_EQ(screen_box(display, shot, drawn).x0, -1) << "the screen is empty again";
  helper.close_input();
  EXPECT_EQ(helper.wait_exit(), 0);
  fs::remove(shot);
}

TEST(show_img, without_a_display_raises_a_clear_error) {
  fixtures::host_guard g;
  cls_pred::cls_pred p(fixtures::config(), std::vector<std::string>{});
  const cv::Mat im(48, 64, CV_8UC3, cv::Scalar(0, 200, 0));
  env_override qt("QT_QPA_PLATFORM", std::nullopt);
  struct c {
    std::optional<std::string> display, msg;
    std::string printed, reason;
  };
  const std::string unserved = free_display(400);
  for (const auto& [display, msg, printed, reason] : std::vector<c>{
           {std::nullopt, "a message", "show image: a message\n", "DISPLAY is not set"},
           {unserved, std::nullopt, "", "DISPLAY=" + unserved},
       }) {
    env_override d("DISPLAY", display);
    testing::internal::CaptureStdout();
    try {
      p._show_img(im, msg);
      ADD_FAILURE() << "showed an image without a display";
    } catch (const cls_pred::error& e) {
      EXPECT_NE(std::string(e.what()).find(reason), std::string::npos) << e.what();
    }
    EXPECT_EQ(testing::internal::GetCapturedStdout(), printed);
  }
  EXPECT_THROW(p._show_img(cv::Mat()), cls_pred::error);
}

}  // namespace
