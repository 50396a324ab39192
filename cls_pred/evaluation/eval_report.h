#pragma once
/// What eval and tune print and write: eval.json, confusion.csv, pr_curves.csv and the tables.
#include <functional>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

#include "cls_pred/evaluation/metrics.h"
#include "cls_pred/evaluation/tuning.h"

namespace cls_pred {

inline constexpr const char* eval_json_file_name = "eval.json";
inline constexpr const char* confusion_file_name = "confusion.csv";
inline constexpr const char* pr_curves_file_name = "pr_curves.csv";

/// eval.json: every figure of `e`, numbers in shortest round-trip text; "thresholds" names the
/// model configuration whose thresholds were applied first (null: the run's own verdicts).
std::string eval_json(const evaluation& e, const std::string& results_path, const std::string& labels_path,
                      const std::optional<std::string>& thresholds_path = std::nullopt);
/// confusion.csv: header "true,<classes...>,None", one row per true class.
std::string confusion_csv(const evaluation& e);
/// pr_curves.csv: header "class,threshold,precision,recall", by class, thresholds ascending.
std::string pr_curves_csv(const std::vector<class_curve>& curves);
/// pr_curves_csv written to `out` a line at a time.
void write_pr_curves_csv(std::ostream& out, const std::vector<class_curve>& curves);

/// The readable report of an evaluation: counts, accuracies, the per-class table with its
/// averages, and the confusion matrix when it has at most `max_confusion` classes.
std::string eval_text(const evaluation& e, std::size_t max_confusion = 20);
/// Without labels: verdicts per class, "None" verdicts, failed files.
std::string counts_text(const verdict_counts& v, std::size_t rows);
/// The chosen thresholds with the precision, recall and support each gives.
std::string tuning_text(const std::vector<class_tuning>& tuning, tune_target target, double value);

/// Writes `text` to `path` (replacing it); an error names the file.
void write_text_file(const std::string& path, const std::string& text);
/// Writes what `write` puts out to `path` (replacing it), without holding it whole.
void write_text_file(const std::string& path, const std::function<void(std::ostream&)>& write);

}  // namespace cls_pred
