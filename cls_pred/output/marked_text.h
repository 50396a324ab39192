#pragma once
/// Which entries of a detection dictionary a marked image shows, and where.
#include <string>
#include <vector>

#include "cls_pred/prediction/det_dict.h"

namespace cls_pred {

struct marked_text {
  std::string text;  ///< "cat 0.87"
  int x;             ///< column of the text's bottom-left corner
  int y;             ///< row of its baseline
};

/// Entries by confidence, highest first (ties keep dictionary order), as "{name} {:.2f}" with
/// baselines at rows 120, 220, ...; entries that round to below 0.01 are skipped without a gap.
std::vector<marked_text> marked_texts(const det_dict& dets);

}  // namespace cls_pred
