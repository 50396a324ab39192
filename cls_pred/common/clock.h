#pragma once
/// The clock of every timing: seconds as a real number, for differences only.
#include <chrono>

namespace cls_pred {

inline double clock_seconds() noexcept {
  return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

/// Sets `into` to the seconds from its construction to the end of its scope (left by an
/// exception too).
class scoped_timer {
 public:
  explicit scoped_timer(double& into) noexcept : into_(into), start_(clock_seconds()) {}
  ~scoped_timer() { into_ = clock_seconds() - start_; }
  scoped_timer(const scoped_timer&) = delete;
  scoped_timer& operator=(const scoped_timer&) = delete;

 private:
  double& into_;
  double start_;
};

}  // namespace cls_pred
