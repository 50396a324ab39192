#pragma once
/// How many workers of a parallel run fit in memory: each loads a network of its own (OpenCV
/// shares no weights between networks; engine native's workers share them and add their
/// activations), so a big network on many cores can plan more memory than the machine has.
#include <cstdint>
#include <optional>

namespace cls_pred {

class cls_pred;

/// Memory the process may still take: the kernel's MemAvailable, lowered by a cgroup's limit
/// (cgroup v2 memory.max less memory.current) when there is one; nullopt when unknown.
std::optional<std::uint64_t> available_memory();

/// At most `wanted` and at least 1: as many workers as fit, each `per_worker` bytes, in half of
/// `available` after the images read ahead (held_ahead_bytes).
int workers_that_fit(int wanted, std::uint64_t per_worker, std::uint64_t available);

/// `wanted` workers, or fewer when their networks would not fit in half the available memory,
/// measured on `p`'s own network (loaded here by init_caffe when it is not yet). Logs a line at
/// level info saying so when it caps.
int jobs_that_fit_memory(cls_pred& p, int wanted);

}  // namespace cls_pred
