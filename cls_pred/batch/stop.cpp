#include "cls_pred/batch/stop.h"

#include <atomic>

#include <fmt/format.h>

namespace cls_pred {
namespace {

// A signal handler may only touch lock-free atomics.
static_assert(std::atomic<bool>::is_always_lock_free);
std::atomic<bool> stop_flag{false};

}  // namespace

void request_stop() noexcept { stop_flag.store(true); }

void stop_if_requested(std::size_t done, std::size_t total) {
  if (!stop_flag.exchange(false)) return;
  throw interrupted(fmt::format("interrupted: the run stopped after {} of {} files", done, total));
}

}  // namespace cls_pred
