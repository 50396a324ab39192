#pragma once
/// The tool's host services: each log message is one line on stderr, level first; on a terminal,
/// while the per-image lines are off, one line that keeps being rewritten with the run's progress.
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "cls_pred/common/host.h"

namespace cli {

class stderr_log : public cls_pred::host_services {
 public:
  explicit stderr_log(std::vector<std::string> argv);
  ~stderr_log() override;
  void log(cls_pred::log_level level, std::string_view message) override;
  std::optional<std::vector<std::string>> process_args() override { return argv_; }
  void progress(const cls_pred::run_progress& p) override;
  /// Takes the progress line off the terminal, so that what follows starts on a clean line.
  void end_progress();

 private:
  using clock = std::chrono::steady_clock;
  void draw_latest();  // with mutex_ held
  void erase();        // with mutex_ held
  void tick();

  std::vector<std::string> argv_;
  bool terminal_ = false;  // a file or a pipe never gets the progress line
  std::mutex mutex_;
  std::condition_variable wake_;
  // The line is redrawn a few times a second from the latest report, not on every file (a
  // terminal is slow), and also while one file takes long, so that it never shows a stale count.
  std::thread ticker_;
  bool stop_ = false;
  std::optional<cls_pred::run_progress> latest_;
  clock::time_point latest_at_{};
  bool shown_ = false;  // the progress line is on the terminal now
};

/// "INFO: message", with line breaks inside the message turned into spaces so that it stays one line.
std::string log_line(cls_pred::log_level level, std::string_view message);

/// "120/1000 images (12%), 45.3 images/s, 19s left": the rate is this run's own (files a resumed
/// run found finished do not count), the time left the rest at that rate.
std::string progress_text(const cls_pred::run_progress& p);

}  // namespace cli
