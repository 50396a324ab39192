#pragma once
/// Error types of the library. Every message names the file, option or value at fault.
#include <stdexcept>
#include <string>

namespace cls_pred {

/// Base of every error the library raises itself.
struct error : std::runtime_error {
  using std::runtime_error::runtime_error;
};

/// A failed option parse, or a request for help. Carries the text to show the user and
/// the exit status a command-line host should end with (2 for errors, 0 for help).
class usage_error : public error {
 public:
  usage_error(const std::string& message, std::string text, int exit_code = 2)
      : error(message), text_(std::move(text)), exit_code_(exit_code) {}
  /// Usage and error lines (or the full help) as a command-line host prints them.
  const std::string& text() const noexcept { return text_; }
  int exit_code() const noexcept { return exit_code_; }

 private:
  std::string text_;
  int exit_code_;
};

/// An option read as one type while it holds another (for example text set through `set_arg`).
struct option_type_error : error {
  using error::error;
};

/// An option or setting holding a value the run cannot use, found when the run starts and before
/// it touches the result folder. A command-line host treats it as a usage error.
struct option_value_error : error {
  using error::error;
};

}  // namespace cls_pred
