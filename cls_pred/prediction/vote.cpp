/*
 * Picks the top class of a piece and tallies such picks over an image's pieces. add keeps
 * max_counts_ in step with the entries of max_confs_, since count and verdict use one index for
 * both.
 */
#include "cls_pred/prediction/vote.h"

#include "cls_pred/errors.h"

namespace cls_pred {

det_dict::entry top_class(const det_dict& results) {
  if (results.empty()) throw error("cannot choose a top class: the piece has no class confidences");
  const det_dict::entry* best = &*results.begin();
  for (const auto& e : results)
    if (e.second > best->second) best = &e;
  return *best;
}

void vote_tally::add(const std::string& name, float confidence) {
  if (auto stored = max_confs_.find(name)) {
    if (confidence > *stored) max_confs_.set(name, confidence);
    // The win counts even when its confidence is no new best.
    for (std::size_t i = 0; i < max_confs_.size(); ++i)
      if (max_confs_.entries()[i].first == name) ++max_counts_[i];
  } else {
    max_confs_.set(name, confidence);
    max_counts_.push_back(1);
  }
}

std::size_t vote_tally::count(const std::string& name) const {
  for (std::size_t i = 0; i < max_confs_.size(); ++i)
    if (max_confs_.entries()[i].first == name) return max_counts_[i];
  return 0;
}

det_dict::entry vote_tally::verdict() const {
  if (max_counts_.empty()) throw error("cannot vote: the image gave no pieces");
  // Counts decide, not confidence: one win at 0.9 loses to two wins at 0.4 and 0.5, and the
  // verdict carries 0.5.
  std::size_t best = 0;
  for (std::size_t i = 1; i < max_counts_.size(); ++i)
    if (max_counts_[i] > max_counts_[best]) best = i;
  return max_confs_.entries()[best];
}

}  // namespace cls_pred
