#pragma once
/// A model configuration read from a JSON file:
///   "classes": ["cat", ...]  or  "labels": "labels.txt" (one class name a line)
///   "thresholds": {"cat": 0.5, ...}, "default_threshold": 0.3 (optional, for classes without an entry)
///   "index": any value (optional), "args": {"--def": "net.prototxt", "--data_size": 32, ...} (optional)
///   "input": {"channel_order": "RGB", "mean_values": [104, 117, 123], ...} (optional; the
///   predictor's input settings, lists as comma-separated text, booleans as "True"/"False")
/// Relative file names (labels, and the path options in "args") are taken from the file's folder.
#include <string>
#include <vector>

#include "cls_pred/cls_pred.h"

namespace cli {

/// A file that is not a valid model configuration; the message names the file and the field.
struct config_error : cls_pred::error {
  using cls_pred::error::error;
};

class model_config_file : public cls_pred::model_config {
 public:
  /// Reads and checks the whole file; throws config_error.
  explicit model_config_file(const std::string& path);

  std::vector<std::string> get_train_classes() override { return classes_; }
  cls_pred::value get_model_index() override { return index_; }
  cls_pred::threshold_map get_model_confidence() override { return thresholds_; }

  /// The "args" as predictor options ("--def", path, ...), in file order, paths resolved.
  const std::vector<std::string>& default_args() const noexcept { return args_; }
  /// The "input" settings as predictor fields, in file order, each value checked on its own.
  const cls_pred::params_dict& input_settings() const noexcept { return input_; }

 private:
  std::vector<std::string> classes_;
  cls_pred::threshold_map thresholds_;
  cls_pred::value index_;
  std::vector<std::string> args_;
  cls_pred::params_dict input_;
};

/// Whether the value of `flag` in "args" is a file or folder (taken from the file's folder).
bool is_path_option(const std::string& flag);

/// Class names of a labels file: one a line, the Caffe convention. Trailing empty lines are ignored.
std::vector<std::string> read_labels(const std::string& path);

}  // namespace cli
