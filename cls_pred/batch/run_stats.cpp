#include "cls_pred/batch/run_stats.h"

#include <algorithm>

namespace cls_pred {

void run_stats::add(double tm_pred) {
  ++predicted_;
  total_ += tm_pred;
  if (!min_ || tm_pred < *min_) min_ = tm_pred;
  if (!max_ || tm_pred > *max_) max_ = tm_pred;
}

run_summary run_stats::summary() const {
  run_summary s;
  if (predicted_ == 0) return s;
  s.tm_avg = total_ / static_cast<double>(predicted_);
  s.tm_pred_max = *max_;
  s.tm_pred_min = *min_;
  // The average lies between the extremes; clamping keeps a rounding residue from printing "+-0.000".
  s.tm_max_delta = std::max(0.0, s.tm_pred_max - s.tm_avg);
  s.tm_min_delta = std::max(0.0, s.tm_avg - s.tm_pred_min);
  return s;
}

}  // namespace cls_pred
