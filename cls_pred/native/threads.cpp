/*
 * Divides the usable cores among the workers registered at the moment. The guard objects change
 * the process-wide worker count or the calling thread's flag, and threads_per_pass reads both.
 */
#include "cls_pred/native/threads.h"

#include <sched.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>

namespace cls_pred::native {
namespace {

std::atomic<int> sharing{0};  // workers of the parallel runs under way
thread_local bool pinned = false;

int cores_from_environment() noexcept {
  // OMP_NUM_THREADS may list one count per nesting level ("8,2"): the first is ours.
  if (const char* env = std::getenv("OMP_NUM_THREADS")) {
    char* end = nullptr;
    const long n = std::strtol(env, &end, 10);
    if (end != env && n >= 1) return static_cast<int>(std::min<long>(n, 4096));
  }
  cpu_set_t set;
  CPU_ZERO(&set);
  if (sched_getaffinity(0, sizeof set, &set) == 0) return std::max(1, CPU_COUNT(&set));
  return 1;
}

}  // namespace

// 16 cores for 5 workers give 3 each; 4 for 8 give 0, raised to 1.
int threads_for(int cores, int sharing) noexcept { return std::max(1, cores / std::max(1, sharing)); }

int usable_cores() noexcept {
  static const int cores = cores_from_environment();
  return cores;
}

int threads_per_pass() noexcept { return pinned ? 1 : threads_for(usable_cores(), sharing.load()); }

// The clamped count is stored so the destructor subtracts exactly what was added.
cores_shared::cores_shared(int workers) noexcept : workers_(std::max(1, workers)) { sharing += workers_; }

cores_shared::~cores_shared() { sharing -= workers_; }

one_thread_here::one_thread_here() noexcept : before_(pinned) { pinned = true; }

// Restoring the earlier value keeps an outer guard in force when guards nest.
one_thread_here::~one_thread_here() { pinned = before_; }

}  // namespace cls_pred::native
