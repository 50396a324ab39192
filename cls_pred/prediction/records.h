#pragma once
/// What one prediction returns: the verdict, five timings, the last piece's classes and the
/// verdict's own piece.
#include <array>
#include <cstddef>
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
  /// Every class's probability in the verdict's piece (before the threshold filter): among the
  /// pieces won by the winning class, the one with the best confidence (the first on a tie).
  /// Empty when the prediction failed or a host's pred_img does not give it.
  det_dict verdict_piece_dets;
  /// Pieces that voted, and the votes of the winning class; 0 when not known.
  std::size_t pieces = 0;
  std::size_t votes = 0;
};

}  // namespace cls_pred
