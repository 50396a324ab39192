/*
 * Holds the process-wide host and log threshold, and routes messages that passed the threshold.
 * emit() puts a message into the calling thread's capture if one is set, otherwise it hands it to
 * the installed host. A mutex guards the host pointer, while the threshold is a relaxed atomic,
 * since it orders no other data.
 */
#include "cls_pred/common/host.h"

#include <cstdio>
#include <mutex>

#include "cls_pred/common/log_capture.h"

namespace cls_pred {
namespace detail {
std::atomic<int> log_threshold_value{static_cast<int>(log_level::warning)};
}  // namespace detail

namespace {

std::mutex host_mutex;
// Built on first use, so logging during static initialization in another source finds a host.
std::shared_ptr<host_services>& installed() {
  static std::shared_ptr<host_services> h = std::make_shared<stderr_host>();
  return h;
}

}  // namespace

void stderr_host::log(log_level, std::string_view message) {
  // Like Python's last-resort handler: the bare message, one line.
  std::fwrite(message.data(), 1, message.size(), stderr);
  std::fputc('\n', stderr);
}

std::shared_ptr<host_services> set_host(std::shared_ptr<host_services> services) {
  std::lock_guard<std::mutex> lock(host_mutex);
  if (!services) services = std::make_shared<stderr_host>();
  // After the swap `services` holds the former host, which goes back to the caller.
  std::swap(installed(), services);
  return services;
}

host_services& host() {
  std::lock_guard<std::mutex> lock(host_mutex);
  return *installed();
}

void set_log_threshold(log_level level) noexcept {
  detail::log_threshold_value.store(static_cast<int>(level), std::memory_order_relaxed);
}

log_level log_threshold() noexcept {
  return static_cast<log_level>(detail::log_threshold_value.load(std::memory_order_relaxed));
}

namespace {
thread_local std::vector<detail::captured_line>* thread_capture = nullptr;
}  // namespace

std::vector<detail::captured_line>* detail::capture_thread_log(std::vector<captured_line>* capture) noexcept {
  std::swap(thread_capture, capture);
  return capture;
}

void detail::emit(log_level level, std::string_view message) {
  if (thread_capture) {
    // The view may not outlive the call, so the text is copied.
    thread_capture->push_back({level, std::string(message)});
    return;
  }
  host().log(level, message);
}

}  // namespace cls_pred
