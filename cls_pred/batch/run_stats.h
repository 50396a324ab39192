#pragma once
/// Timing statistics of one batch run over its predicted files.
#include <cstddef>
#include <optional>

namespace cls_pred {

/// What the summary shows: the average, the extremes and their distance from the average.
struct run_summary {
  double tm_avg = 0;
  double tm_pred_max = 0;
  double tm_max_delta = 0;
  double tm_pred_min = 0;
  double tm_min_delta = 0;
};

class run_stats {
 public:
  /// Counts one predicted file; files that failed are never added, so they cannot skew the average.
  void add(double tm_pred);

  /// All zero when no file was predicted.
  run_summary summary() const;

 private:
  std::size_t predicted_ = 0;
  double total_ = 0;
  // Absent until the first predicted file: a real time of 0 must not read as "no value".
  std::optional<double> min_;
  std::optional<double> max_;
};

}  // namespace cls_pred
