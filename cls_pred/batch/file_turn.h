#pragma once
/// Which file's turn it is in a batch run, so that an error ending the run (whose own text may
/// not say which image it came from, e.g. a crop that does not fit) is preceded by a log line at
/// level error naming the file. The error itself passes on unchanged.
#include <cstddef>
#include <exception>
#include <optional>
#include <string>
#include <vector>

namespace cls_pred {

class file_turn {
 public:
  explicit file_turn(const std::vector<std::string>& names)
      : names_(names), exceptions_(std::uncaught_exceptions()) {}
  /// Logs "the run ended at {i}/{num} {name}" when an error unwinds while a file has its turn.
  ~file_turn();
  file_turn(const file_turn&) = delete;
  file_turn& operator=(const file_turn&) = delete;

  /// File `i` has the turn: errors from now on are its own.
  void begin(std::size_t i) noexcept { current_ = i; }
  /// No file has the turn (the per-file loop is over).
  void end() noexcept { current_.reset(); }

 private:
  const std::vector<std::string>& names_;
  int exceptions_;
  std::optional<std::size_t> current_;
};

}  // namespace cls_pred
