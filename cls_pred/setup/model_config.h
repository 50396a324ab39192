#pragma once
/// What a host's model configuration supplies: class names, a model index and thresholds.
#include <map>
#include <string>
#include <vector>

#include "cls_pred/common/value.h"

namespace cls_pred {

/// Class name to confidence threshold.
using threshold_map = std::map<std::string, double>;

class model_config {
 public:
  virtual ~model_config() = default;
  /// Position i names network output i.
  virtual std::vector<std::string> get_train_classes() = 0;
  /// Any value; kept as `_model_index` and not used further.
  virtual value get_model_index() = 0;
  virtual threshold_map get_model_confidence() = 0;
};

/// A configuration held in memory, for hosts that already know their model.
class static_model_config : public model_config {
 public:
  static_model_config(std::vector<std::string> classes, threshold_map thresholds, value index = {})
      : classes_(std::move(classes)), thresholds_(std::move(thresholds)), index_(std::move(index)) {}
  std::vector<std::string> get_train_classes() override { return classes_; }
  value get_model_index() override { return index_; }
  threshold_map get_model_confidence() override { return thresholds_; }

 private:
  std::vector<std::string> classes_;
  threshold_map thresholds_;
  value index_;
};

}  // namespace cls_pred
