#pragma once
/// Figures of a run's verdicts against known labels, defined as scikit-learn defines them:
/// per-class precision, recall and F1 over the classes that occur as a label or a verdict, a
/// "None" verdict counting as wrong (a miss of its true class, no class's prediction); a class
/// never predicted has precision 0, one never labelled recall 0, and F1 is 0 where precision and
/// recall are both 0 (scikit-learn's zero_division default).
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include "cls_pred/evaluation/label_index.h"
#include "cls_pred/evaluation/results_table.h"

namespace cls_pred {

struct class_figures {
  std::string name;
  double precision = 0, recall = 0, f1 = 0;
  std::size_t support = 0;
};

struct evaluation {
  std::size_t k = 0;
  std::size_t rows = 0, failed = 0;
  std::size_t labelled = 0;      ///< result rows with a label
  std::size_t evaluated = 0;     ///< labelled rows that did not fail
  std::size_t with_verdict = 0;  ///< evaluated rows with a verdict
  std::size_t top1_correct = 0, topk_correct = 0;
  std::size_t top1_correct_with_verdict = 0, topk_correct_with_verdict = 0;
  double coverage = 0, top1_accuracy = 0, topk_accuracy = 0, top1_accuracy_with_verdict = 0,
         topk_accuracy_with_verdict = 0;
  std::vector<class_figures> classes;
  class_figures macro_avg, weighted_avg;
  /// Rows: the true classes (`classes` order); columns: the same classes, then "None".
  std::vector<std::vector<std::size_t>> confusion;
  std::vector<std::string> labels_not_in_results, results_not_in_labels;
};

/// The classes that occur among `labels` and `verdicts`, those of `class_order` first in its
/// order, the others after them in sorted order.
std::vector<std::string> ordered_classes(const std::vector<std::string>& occurring,
                                         const std::vector<std::string>& class_order);

/// An evaluation built one results row at a time, in memory that does not grow with the rows
/// (beyond the names of results without a label).
class evaluation_builder {
 public:
  evaluation_builder(const label_index& labels, std::size_t k);
  void add(const verdict_row& row);
  /// The class names of the labels and of every verdict and top class added.
  const std::vector<std::string>& names() const noexcept { return names_.all(); }
  /// The figures, classes in ordered_classes order; `labels_not_in_results` as the caller found them.
  evaluation finish(const std::vector<std::string>& class_order, std::vector<std::string> labels_not_in_results);

 private:
  const label_index& labels_;
  class_names names_;  // the labels' classes first, with their numbers
  evaluation e_;
  std::vector<char> occurring_;
  std::map<std::pair<std::uint32_t, std::uint32_t>, std::size_t> pairs_;  // (truth, verdict or none_) -> count
  static constexpr std::uint32_t none_ = UINT32_MAX;
};

/// Everything above for `table` against `labels` (file, label). Top-K counts a verdict whose
/// label is among the row's K classes; a "None" is wrong for both.
evaluation evaluate(const results_table& table, const labels_list& labels,
                    const std::vector<std::string>& class_order = {});

/// A class order chosen once the class names of the results and labels are known.
using class_order_of = std::function<std::vector<std::string>(const std::vector<std::string>& names)>;

/// evaluate over the results.csv at `results_path` against the labels CSV at `labels_path`,
/// read a row at a time; `thresholds` (when given) are applied to each verdict first.
evaluation evaluate_files(const std::string& results_path, const std::string& labels_path,
                          const threshold_map* thresholds, const class_order_of& class_order);

/// Without labels: verdicts per class (in `ordered_classes` order), "None" verdicts and failures.
struct verdict_counts {
  std::vector<std::pair<std::string, std::size_t>> per_class;
  std::size_t none = 0;
  std::vector<std::pair<std::string, std::string>> failed;  ///< name, status
};
verdict_counts count_verdicts(const results_table& table, const std::vector<std::string>& class_order = {});

/// count_verdicts over the results.csv at `results_path`, read a row at a time; `rows` gets the
/// row count.
verdict_counts count_verdicts_file(const std::string& results_path, const threshold_map* thresholds,
                                   const class_order_of& class_order, std::size_t& rows);

/// verdict_counts built one row at a time.
class verdict_counter {
 public:
  void add(const verdict_row& row);
  /// The class names of every verdict and top class added.
  const std::vector<std::string>& names() const noexcept { return names_.all(); }
  verdict_counts finish(const std::vector<std::string>& class_order);
  std::size_t rows() const noexcept { return rows_; }

 private:
  class_names names_;
  std::map<std::string, std::size_t> counts_;
  verdict_counts v_;
  std::size_t rows_ = 0;
};

/// The class order a run's detail.csv header implies for `names` ("name result " and the class
/// names joined by spaces, which names with spaces make ambiguous): read from the left, at each
/// place the longest of `names` that ends there; names not found are left out.
std::vector<std::string> class_order_from_detail_header(const std::string& header,
                                                        const std::vector<std::string>& names);

/// The class order of the model that wrote the result folder `dir`: its detail.csv header read for
/// `names`; empty without detail.csv.
std::vector<std::string> model_class_order(const std::string& dir, const std::vector<std::string>& names);
/// model_class_order for the names of the table's verdicts and top classes and of the labels.
std::vector<std::string> model_class_order(const std::string& dir, const results_table& table,
                                           const labels_list& labels);

}  // namespace cls_pred
