#pragma once
/// Holding a thread's log messages back, so another thread can write them later in its own order
/// (a parallel run's workers). Internal to the library's runs; hosts never see it.
#include <string>
#include <vector>

#include "cls_pred/common/host.h"

namespace cls_pred::detail {

/// One message held back instead of written.
struct captured_line {
  log_level level;
  std::string text;
};

/// While set on a thread, that thread's messages go into `capture` instead of to the host. Null
/// clears it; returns the capture that was set before.
std::vector<captured_line>* capture_thread_log(std::vector<captured_line>* capture) noexcept;

}  // namespace cls_pred::detail
