#pragma once
/// Per-class thresholds chosen from labelled results. A class's verdicts depend on its own
/// threshold only (a verdict names one class), so the figures of each class at its threshold are
/// exactly those of a run, or an evaluation, with all the chosen thresholds at once.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "cls_pred/evaluation/metrics.h"
#include "cls_pred/setup/model_config.h"

namespace cls_pred {

/// One point of a class's precision/recall curve: the figures when verdicts of the class count
/// only at confidence >= threshold (the run's own comparison).
struct pr_point {
  double threshold = 0, precision = 0, recall = 0;
};

struct class_curve {
  std::string name;
  std::size_t support = 0;      ///< evaluated images labelled with the class
  std::vector<pr_point> points; ///< one per distinct confidence of its verdicts, ascending
};

/// The curves built one results row at a time, holding 16 bytes a verdict.
class curve_builder {
 public:
  explicit curve_builder(const label_index& labels);
  /// Room for `rows` verdicts, so that the store never grows by doubling.
  void reserve(std::size_t rows) { verdicts_.reserve(rows); }
  void add(const verdict_row& row);
  /// The curve of every class of `classes`, in that order; the verdicts are let go.
  std::vector<class_curve> finish(const std::vector<std::string>& classes);

 private:
  struct verdict {
    double confidence;
    std::uint32_t cls;
    bool correct;
  };
  const label_index& labels_;
  class_names names_;  // the labels' classes first, with their numbers
  std::vector<verdict> verdicts_;
  std::vector<std::size_t> support_;
};

/// The curve of every class of `classes`, in that order, from the unfiltered verdicts of the
/// evaluated (labelled, not failed) rows. A class that is never the verdict has no points.
std::vector<class_curve> pr_curves(const results_table& table, const labels_list& labels,
                                   const std::vector<std::string>& classes);

/// pr_curves over the results.csv at `results_path` and the labels CSV at `labels_path`, read a
/// row at a time.
std::vector<class_curve> pr_curves_files(const std::string& results_path, const std::string& labels_path,
                                         const std::vector<std::string>& classes);

enum class tune_target { precision, recall };

struct class_tuning {
  std::string name;
  std::size_t support = 0;
  /// The chosen threshold; nullopt when the class is never the verdict (its threshold stays).
  std::optional<double> threshold;
  bool reached = false;  ///< the target is met at `threshold`
  double precision = 0, recall = 0;
};

/// Per class: for a precision target, the lowest threshold whose precision reaches `target`;
/// for a recall target, the highest whose recall is at least `target`. A class that cannot
/// reach it gets its best: the highest precision (lowest threshold of equals), or all its
/// verdicts (its lowest confidence) for recall.
std::vector<class_tuning> tune_thresholds(const std::vector<class_curve>& curves, tune_target target, double value);

/// `current` with every chosen threshold put in.
threshold_map tuned_thresholds(const std::vector<class_tuning>& tuning, threshold_map current);

}  // namespace cls_pred
