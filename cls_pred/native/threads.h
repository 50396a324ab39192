#pragma once
/// How many OpenMP threads one forward pass of engine native takes: the cores this process may
/// use, divided among the workers that share them. A sequential run, or a host calling one image
/// at a time, spreads each image over every core; a parallel run's workers take an equal part
/// each (one when there are as many workers as cores). The count is fixed by the run, not by
/// timing: oneDNN's kernels round differently for another thread count, and a run's results
/// stay the same run after run.
namespace cls_pred::native {

/// The threads of one pass when `sharing` workers share `cores`: cores / sharing, at least 1.
int threads_for(int cores, int sharing) noexcept;

/// The cores a pass may spread over: OMP_NUM_THREADS's first value where it is set (OpenMP's own
/// cap: `OMP_NUM_THREADS=1` keeps every pass on one thread), else the CPUs this process may run
/// on (its affinity mask, so `taskset` counts). Read once.
int usable_cores() noexcept;

/// threads_for(usable_cores(), the workers sharing the cores now); 1 on a thread inside
/// one_thread_here.
int threads_per_pass() noexcept;

/// While it lives, `workers` more share the cores (a parallel run's workers; two runs at once
/// add up).
class cores_shared {
 public:
  explicit cores_shared(int workers) noexcept;
  ~cores_shared();
  cores_shared(const cores_shared&) = delete;
  cores_shared& operator=(const cores_shared&) = delete;

 private:
  int workers_;
};

/// While it lives, the passes of the calling thread take one thread each.
class one_thread_here {
 public:
  one_thread_here() noexcept;
  ~one_thread_here();
  one_thread_here(const one_thread_here&) = delete;
  one_thread_here& operator=(const one_thread_here&) = delete;

 private:
  bool before_;
};

}  // namespace cls_pred::native
