/*
 * Lowers the number of parallel workers to what memory allows. The memory free to the process is
 * the smaller of the kernel's figure and what its cgroup leaves; half of that, less the images
 * read ahead, is divided by the bytes of the network already loaded. Where the free memory or the
 * network is missing, the wanted count stands.
 */
#include "cls_pred/batch/worker_memory.h"

#include <algorithm>
#include <fstream>
#include <string>

#include "cls_pred/batch/parallel_run.h"
#include "cls_pred/cls_pred.h"

namespace cls_pred {
namespace {

std::optional<std::uint64_t> meminfo_available() {
  std::ifstream in("/proc/meminfo");
  std::string key;
  std::uint64_t kb = 0;
  std::string unit;
  while (in >> key >> kb) {
    // Some meminfo lines carry no unit, so the rest of the line is dropped whole; reading a word
    // instead would swallow the next line's key.
    std::getline(in, unit);
    if (key == "MemAvailable:") return kb * 1024;
  }
  return std::nullopt;
}

std::optional<std::uint64_t> number_in(const std::string& path) {
  std::ifstream in(path);
  std::uint64_t v = 0;
  if (in >> v) return v;
  return std::nullopt;  // absent, or "max"
}

}  // namespace

std::optional<std::uint64_t> available_memory() {
  std::optional<std::uint64_t> avail = meminfo_available();
  // The process's own cgroup (v2): "0::/path".
  std::ifstream cgroup("/proc/self/cgroup");
  for (std::string line; std::getline(cgroup, line);) {
    if (line.rfind("0::", 0) != 0) continue;
    const std::string dir = "/sys/fs/cgroup" + line.substr(3);
    const auto max = number_in(dir + "/memory.max"), current = number_in(dir + "/memory.current");
    if (max && current) {
      // Should usage stand above the limit, the unsigned difference would wrap to a huge number,
      // so that case counts as nothing left.
      const std::uint64_t left = *max > *current ? *max - *current : 0;
      avail = avail ? std::min(*avail, left) : left;
    }
  }
  return avail;
}

int workers_that_fit(int wanted, std::uint64_t per_worker, std::uint64_t available) {
  const std::uint64_t half = available / 2;
  const std::uint64_t room = half > held_ahead_bytes ? half - held_ahead_bytes : 0;
  const std::uint64_t fit = per_worker ? room / per_worker : static_cast<std::uint64_t>(wanted);
  // At least one worker runs even when none fits. With 3500 MB of room and 1000 MB per worker, fit
  // is 3: a wish for 8 gives 3, a wish for 2 gives 2.
  return static_cast<int>(std::clamp<std::uint64_t>(fit, 1, static_cast<std::uint64_t>(std::max(wanted, 1))));
}

int jobs_that_fit_memory(cls_pred& p, int wanted) {
  if (wanted <= 1) return wanted;
  if (!p._caffe_net) p.init_caffe();
  const auto available = available_memory();
  if (!p._caffe_net || !available) return wanted;
  const std::uint64_t per_worker = p._caffe_net->loaded_bytes();
  const int fit = workers_that_fit(wanted, per_worker, *available);
  // Engine native's workers share one copy of the weights and hold their activations alone.
  const char* each = p._caffe_net->engine() == "native" ? "holds its own activations (the weights are shared)"
                                                        : "loads its own copy of the network";
  if (fit < wanted)
    log_info("jobs: {} workers in place of {}: each {}, {:.1f} MB, and half the available memory ({:.0f} MB) holds "
             "no more",
             fit, wanted, each, static_cast<double>(per_worker) / (1 << 20),
             static_cast<double>(*available / 2) / (1 << 20));
  return fit;
}

}  // namespace cls_pred
