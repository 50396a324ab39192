#pragma once
/// Services the library takes from its host: logging, module search path, process arguments.
/// One process-wide instance; hosts (the Python module, the command-line tool) install their own.
#include <atomic>
#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <fmt/format.h>

namespace cls_pred {

/// Levels with the numbers of Python's logging module.
enum class log_level : int { debug = 10, info = 20, warning = 30, error = 40 };

/// Where a batch run stands, for a host that shows it.
struct run_progress {
  std::size_t done = 0;    ///< files finished, those of an earlier run that this one resumes included
  std::size_t total = 0;   ///< files of the run
  std::size_t before = 0;  ///< files an earlier run finished (a resumed run starts at this count)
  double seconds = 0.0;    ///< since this run's first file started
};

class host_services {
 public:
  virtual ~host_services() = default;
  /// Writes one message at `level`. Called only for levels at or above `log_threshold()`.
  virtual void log(log_level level, std::string_view message) = 0;
  /// The host's module search path (shown in a debug line when the network loads).
  virtual std::vector<std::string> module_search_path() { return {}; }
  /// The process's argument list, program name first; nullopt when the host has none.
  virtual std::optional<std::vector<std::string>> process_args() { return std::nullopt; }
  /// After each file of a batch run whose per-image info lines are off (they say as much), on
  /// the thread that runs it. Hosts that show nothing leave it.
  virtual void progress(const run_progress&) {}
};

/// The default for C++ hosts, like an unconfigured root logger: warnings and errors to stderr.
class stderr_host : public host_services {
 public:
  void log(log_level level, std::string_view message) override;
  std::optional<std::vector<std::string>> process_args() override { return args_; }
  /// C++ has no global argv: a host hands its own to the library here.
  void set_process_args(std::vector<std::string> argv) { args_ = std::move(argv); }

 private:
  std::optional<std::vector<std::string>> args_;
};

/// Installs `services` (null restores the default) and returns the previous one.
std::shared_ptr<host_services> set_host(std::shared_ptr<host_services> services);
host_services& host();

/// Messages below the threshold are dropped before they are formatted.
void set_log_threshold(log_level level) noexcept;
log_level log_threshold() noexcept;

namespace detail {
extern std::atomic<int> log_threshold_value;
inline bool enabled(log_level level) noexcept {
  return static_cast<int>(level) >= log_threshold_value.load(std::memory_order_relaxed);
}
void emit(log_level level, std::string_view message);

}  // namespace detail

inline bool log_enabled(log_level level) noexcept { return detail::enabled(level); }

/// fmt-style logging; arguments are formatted only when the level is on.
template <typename... A>
void log(log_level level, fmt::format_string<A...> f, A&&... a) {
  if (detail::enabled(level)) detail::emit(level, fmt::format(f, std::forward<A>(a)...));
}
template <typename... A>
void log_debug(fmt::format_string<A...> f, A&&... a) { log(log_level::debug, f, std::forward<A>(a)...); }
template <typename... A>
void log_info(fmt::format_string<A...> f, A&&... a) { log(log_level::info, f, std::forward<A>(a)...); }
template <typename... A>
void log_warning(fmt::format_string<A...> f, A&&... a) { log(log_level::warning, f, std::forward<A>(a)...); }
template <typename... A>
void log_error(fmt::format_string<A...> f, A&&... a) { log(log_level::error, f, std::forward<A>(a)...); }

}  // namespace cls_pred
