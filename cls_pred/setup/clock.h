#pragma once
/// The clock of every timing: seconds as a real number, for differences only.
#include <chrono>

namespace cls_pred {

inline double clock_seconds() noexcept {
  return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

}  // namespace cls_pred
