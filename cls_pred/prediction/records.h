#pragma once
/// What one prediction returns: the verdict, five timings and the last piece's classes.
#include <array>
#include <optional>

#include "cls_pred/prediction/det_dict.h"

namespace cls_pred {

/// Durations in seconds; a step that was not reached counts 0.
struct tm_record {
  double tm_pred_total = 0;  ///< the whole pred_img call
  double tm_init = 0;        ///< init_caffe
  double tm_resize = 0;      ///< the resize step and its first debug line
  double tm_detect = 0;      ///< preprocess, forward and read-out of the last piece
  double tm_filter = 0;      ///< filtering of mark_dets

  /// The five values in their fixed order.
  std::array<double, 5> values() const { return {tm_pred_total, tm_init, tm_resize, tm_detect, tm_filter}; }
};

struct pred_record {
  /// The verdict (at most one entry); nullopt when the prediction failed.
  std::optional<det_dict> result_dets;
  tm_record tm_pred;
  /// Filtered dictionary of the last piece; empty when the prediction failed.
  det_dict mark_dets;
};

}  // namespace cls_pred
