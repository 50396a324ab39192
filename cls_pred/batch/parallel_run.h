#pragma once
/// The parallel batch run: worker threads read the next files, and predict them where the
/// prediction is the library's own, while the calling thread does every other step in input order.
#include <cstddef>
#include <functional>
#include <string>
#include <vector>

#include <opencv2/core.hpp>

#include "cls_pred/batch/read_image.h"
#include "cls_pred/setup/args.h"

namespace cls_pred {

class cls_pred;

/// Option field of the parallel run, set through `set_arg` (absent in a parse: sequential).
inline constexpr const char* jobs_field = "jobs";
/// The most workers a run takes.
inline constexpr int max_jobs = 4096;

/// Files handed out ahead of the calling thread's turn, per worker.
inline constexpr std::size_t hand_out_window = 32;
/// Workers read no file ahead once the decoded images waiting for their turn hold this many
/// bytes, or one image per worker when that is more (the file whose turn is next excepted).
inline constexpr std::size_t held_ahead_bytes = std::size_t{64} << 20;

/// The workers the options ask for: 1, the sequential run, when `jobs` is not set; an error
/// naming the option when it is not a positive integer.
int jobs_from_args(const args& a);

/// The cores this process may run on (its CPU affinity), at least 1.
int usable_cores() noexcept;

/// The per-file steps of a run, as the run supplies them.
struct file_steps {
  std::size_t num = 0;
  /// The first thing of file i's turn on the calling thread (a stop check).
  std::function<void(std::size_t i)> start;
  /// The path of file i.
  std::function<std::string(std::size_t i)> img_file;
  /// Reads file i (at `img_file`), timed; called on any thread, so it must be safe there.
  std::function<file_outcome(std::size_t i, const std::string& img_file)> read;
  /// Everything after the prediction, on the calling thread, in input order.
  std::function<void(std::size_t i, file_outcome& outcome)> finish;
};

/// Whether workers may predict for `p`: only when its prediction is the library's own (no
/// override of pred_img or what it calls, the library's own image package) and its network is
/// loaded. Says why not in a debug line.
bool workers_may_predict(const cls_pred& p, int jobs);

/// The per-file loop of a run with `jobs` workers, for a predictor that `workers_may_predict`.
/// `before_pred_file` runs on the calling thread, in order, right before a file is handed to a
/// worker (up to hand_out_window x jobs files ahead).
/// The first error in input order ends the loop: the files before it are finished, later work
/// is discarded and the error is raised.
void run_files_parallel(cls_pred& p, const file_steps& steps, int jobs);

namespace detail {
/// Workers pass files through the network together, up to sixteen at a time, when a forward
/// pass takes less than this many seconds; 0, the default, is never. A run reads it when it
/// starts. Tests set it to take either path on any machine.
double together_below_seconds() noexcept;
void set_together_below_seconds(double seconds) noexcept;
/// Files that went through a pass of several files, over the process's life.
std::size_t files_passed_together() noexcept;
}  // namespace detail

}  // namespace cls_pred
