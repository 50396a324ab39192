#pragma once
/// The pieces' vote: every piece names its top class; the class named most often wins.
#include <cstddef>
#include <string>
#include <utility>
#include <vector>

#include "cls_pred/prediction/det_dict.h"

namespace cls_pred {

/// The class with the highest confidence; on a tie the first in iteration order.
/// An empty dictionary is an error.
det_dict::entry top_class(const det_dict& results);

class vote_tally {
 public:
  /// Counts one piece won by `name` with `confidence`; keeps the best confidence per class.
  void add(const std::string& name, float confidence);
  /// The class with the highest count (the first on a tie) and its best confidence.
  /// No piece counted is an error.
  det_dict::entry verdict() const;

  const det_dict& max_confs() const noexcept { return max_confs_; }
  /// Count of pieces won, per class, in the order of max_confs.
  std::size_t count(const std::string& name) const;

 private:
  det_dict max_confs_;
  std::vector<std::size_t> max_counts_;  // parallel to max_confs_ entries
};

}  // namespace cls_pred
