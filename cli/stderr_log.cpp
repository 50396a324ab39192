/*
 * Writes log messages to stderr and keeps a progress line below them on a terminal. Progress
 * reports are stored as the latest state; a ticker thread, started by the first one, redraws the
 * line from it. The mutex guards that state and the terminal output, so a message can erase the
 * line, print itself and bring the line back undisturbed. end_progress stops the thread and clears
 * the state, after which a new report starts afresh.
 */
#include "stderr_log.h"

#include <sys/ioctl.h>
#include <unistd.h>

#include <cmath>
#include <cstdio>

#include <fmt/format.h>

namespace cli {

std::string log_line(cls_pred::log_level level, std::string_view message) {
  const char* name = "INFO";
  switch (level) {
    case cls_pred::log_level::debug: name = "DEBUG"; break;
    case cls_pred::log_level::info: name = "INFO"; break;
    case cls_pred::log_level::warning: name = "WARNING"; break;
    case cls_pred::log_level::error: name = "ERROR"; break;
  }
  std::string line = std::string(name) + ": ";
  for (char c : message) line += (c == '\n' || c == '\r') ? ' ' : c;
  return line + "\n";
}

namespace {

std::string duration_text(double seconds) {
  // Rounded before the unit is chosen, so 59.6 seconds reads 1m 00s and not 60s. From an hour on
  // the seconds are dropped: 3725 gives 1h 02m.
  const long s = std::lround(seconds);
  if (s < 60) return fmt::format("{}s", s);
  if (s < 3600) return fmt::format("{}m {:02}s", s / 60, s % 60);
  return fmt::format("{}h {:02}m", s / 3600, (s % 3600) / 60);
}

// The terminal's width; a line that wraps could no longer be rewritten in place.
std::size_t terminal_columns() {
  winsize ws{};
  if (::ioctl(STDERR_FILENO, TIOCGWINSZ, &ws) == 0 && ws.ws_col > 0) return ws.ws_col;
  return 80;
}

constexpr auto redraw_every = std::chrono::milliseconds(100);

}  // namespace

std::string progress_text(const cls_pred::run_progress& p) {
  // The smaller value is subtracted because the counts are unsigned and would wrap below zero.
  // With 320 of 1000 done, 200 of them before, and 4 seconds gone, the rate is 30.0 images/s and
  // 23s are left.
  const std::size_t done_now = p.done - std::min(p.before, p.done);
  const double rate = p.seconds > 0 ? static_cast<double>(done_now) / p.seconds : 0.0;
  std::string text = fmt::format("{}/{} images ({}%)", p.done, p.total, p.total ? p.done * 100 / p.total : 100);
  if (rate > 0) {
    text += fmt::format(", {:.1f} images/s", rate);
    text += ", " + duration_text(static_cast<double>(p.total - std::min(p.done, p.total)) / rate) + " left";
  }
  return text;
}

stderr_log::stderr_log(std::vector<std::string> argv)
    : argv_(std::move(argv)), terminal_(::isatty(STDERR_FILENO) == 1) {}

// Also joins the ticker; destroying a thread that is still joinable would end the program.
stderr_log::~stderr_log() { end_progress(); }

void stderr_log::erase() {
  if (!shown_) return;
  std::fputs("\r\033[K", stderr);
  std::fflush(stderr);
  shown_ = false;
}

void stderr_log::draw_latest() {
  if (!latest_) return;
  cls_pred::run_progress p = *latest_;
  // Ages the copy by the time since the report, so the rate falls while one file takes long. A
  // finished run keeps its final figures.
  if (p.done < p.total) p.seconds += std::chrono::duration<double>(clock::now() - latest_at_).count();
  // One column stays free to avoid wrapping, and the closing escape wipes what is left of a longer
  // earlier line.
  const std::string line = "\r" + progress_text(p).substr(0, terminal_columns() - 1) + "\033[K";
  std::fwrite(line.data(), 1, line.size(), stderr);
  std::fflush(stderr);
  shown_ = true;
}

void stderr_log::log(cls_pred::log_level level, std::string_view message) {
  const std::string line = log_line(level, message);
  std::lock_guard<std::mutex> lock(mutex_);
  // Read before erase(), which resets the flag.
  const bool was_shown = shown_;
  erase();  // the message gets a line of its own, and the progress line comes back under it
  std::fwrite(line.data(), 1, line.size(), stderr);
  if (was_shown) draw_latest();
}

void stderr_log::progress(const cls_pred::run_progress& p) {
  if (!terminal_) return;
  std::lock_guard<std::mutex> lock(mutex_);
  const bool first = !latest_;
  latest_ = p;
  latest_at_ = clock::now();
  // The first file and the last are drawn at once; the ones between by the ticker.
  if (first || p.done >= p.total) draw_latest();
  if (!ticker_.joinable()) ticker_ = std::thread([this] { tick(); });
}

void stderr_log::tick() {
  std::unique_lock<std::mutex> lock(mutex_);
  while (!wake_.wait_for(lock, redraw_every, [this] { return stop_; })) draw_latest();
}

void stderr_log::end_progress() {
  {
    // The lock is released before the join, because the ticker needs the mutex to wake and see
    // stop_.
    std::lock_guard<std::mutex> lock(mutex_);
    stop_ = true;
  }
  wake_.notify_all();
  if (ticker_.joinable()) ticker_.join();
  std::lock_guard<std::mutex> lock(mutex_);
  // Erased after the join, so that no redraw can follow.
  erase();
  latest_.reset();
  stop_ = false;
}

}  // namespace cli
