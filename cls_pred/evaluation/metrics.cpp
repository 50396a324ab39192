/*
 * Compares a run's verdicts with true labels, or just counts them when there are no labels.
 * evaluation_builder and verdict_counter take one row at a time and keep counts, which finish
 * turns into results in the requested class order. Their callers feed them from a table in memory
 * or from a results_reader, applying thresholds first when given. finish moves the collected state
 * out, so it must be the last call and made once. The class order functions recover a model's
 * order from the header line of its detail file.
 */
#include "cls_pred/evaluation/metrics.h"

#include <algorithm>
#include <fstream>
#include <map>
#include <set>
#include <unordered_map>

#include "cls_pred/batch/report_files.h"
#include "cls_pred/common/paths.h"

namespace cls_pred {
namespace {

// An empty denominator gives 0 instead of a NaN that would spread into the averages.
double ratio(std::size_t a, std::size_t b) { return b ? static_cast<double>(a) / static_cast<double>(b) : 0.0; }

}  // namespace

std::vector<std::string> ordered_classes(const std::vector<std::string>& occurring,
                                         const std::vector<std::string>& class_order) {
  // The set drops duplicates and supplies the sorted order of the leftovers. With dog, cat, ant
  // occurring and the order dog, bird, the result is dog, ant, cat: bird is skipped because it
  // does not occur.
  const std::set<std::string> present(occurring.begin(), occurring.end());
  std::vector<std::string> out;
  std::set<std::string> placed;
  for (const auto& c : class_order)
    if (present.count(c) && placed.insert(c).second) out.push_back(c);
  for (const auto& c : present)
    if (placed.insert(c).second) out.push_back(c);
  return out;
}

// names_ starts as a copy of the labels' classes, so a number from labels_.find means the same
// class in both. The index is held by reference and must outlive the builder.
evaluation_builder::evaluation_builder(const label_index& labels, std::size_t k) : labels_(labels), names_(labels.classes()) {
  e_.k = k;
}

void evaluation_builder::add(const verdict_row& row) {
  ++e_.rows;
  if (!row.ok()) ++e_.failed;
  // Names are registered before any early return, so names() also covers failed and unlabelled
  // rows. It also means that the lookup of the verdict's number below cannot come back empty, and
  // that names_ no longer grows while truth_name refers into it.
  if (row.verdict) names_.id(row.verdict->first);
  for (const auto& c : row.top) names_.id(c.first);
  const auto l = labels_.find(row.name);
  if (!l) {
    e_.results_not_in_labels.push_back(row.name);
    return;
  }
  ++e_.labelled;
  if (!row.ok()) return;
  ++e_.evaluated;
  const std::uint32_t truth = *l;
  const std::string& truth_name = names_.name(truth);
  // New classes can turn up in any row, so the flags are extended to one slot for each number
  // known so far.
  if (occurring_.size() < names_.size()) occurring_.resize(names_.size(), 0);
  occurring_[truth] = 1;
  if (!row.verdict) {
    // A missing verdict still counts against its true class: it adds to evaluated and support but
    // to no correct count.
    ++pairs_[{truth, none_}];
    return;
  }
  ++e_.with_verdict;
  const std::uint32_t verdict = *names_.find(row.verdict->first);
  occurring_[verdict] = 1;
  ++pairs_[{truth, verdict}];
  if (row.verdict->first == truth_name) {
    ++e_.top1_correct;
    ++e_.top1_correct_with_verdict;
  }
  // A row without a top list is judged by its verdict alone, so top-K then equals top-1 for that
  // row.
  const bool in_top = std::any_of(row.top.begin(), row.top.end(), [&](const scored_class& c) { return c.first == truth_name; }) ||
                      (row.top.empty() && row.verdict->first == truth_name);
  if (in_top) {
    ++e_.topk_correct;
    ++e_.topk_correct_with_verdict;
  }
}

evaluation evaluation_builder::finish(const std::vector<std::string>& class_order,
                                      std::vector<std::string> labels_not_in_results) {
  evaluation e = std::move(e_);
  e.labels_not_in_results = std::move(labels_not_in_results);
  // Coverage and the plain accuracies divide by all evaluated rows, the "with verdict" ones only
  // by rows that got a verdict. With 10 evaluated, 8 with a verdict and 6 correct, top-1 accuracy
  // is 0.6 and 0.75 with a verdict.
  e.coverage = ratio(e.with_verdict, e.evaluated);
  e.top1_accuracy = ratio(e.top1_correct, e.evaluated);
  e.topk_accuracy = ratio(e.topk_correct, e.evaluated);
  e.top1_accuracy_with_verdict = ratio(e.top1_correct_with_verdict, e.with_verdict);
  e.topk_accuracy_with_verdict = ratio(e.topk_correct_with_verdict, e.with_verdict);

  std::vector<std::string> occurring;
  for (std::size_t i = 0; i < occurring_.size(); ++i)
    if (occurring_[i]) occurring.push_back(names_.name(static_cast<std::uint32_t>(i)));
  const auto classes = ordered_classes(occurring, class_order);
  const std::size_t n = classes.size();
  // Translates builder numbers into positions in the final class order. Classes that do not occur
  // keep the filler n, which is never looked up, since add marks both sides of each stored pair as
  // occurring.
  std::vector<std::size_t> index(names_.size(), n);
  for (std::size_t i = 0; i < n; ++i) index[*names_.find(classes[i])] = i;
  // The extra last column, n, takes the "None" verdicts.
  e.confusion.assign(n, std::vector<std::size_t>(n + 1, 0));
  for (const auto& [p, count] : pairs_) e.confusion[index[p.first]][p.second == none_ ? n : index[p.second]] += count;

  std::size_t total_support = 0;
  for (std::size_t c = 0; c < n; ++c) {
    class_figures f;
    f.name = classes[c];
    const std::size_t tp = e.confusion[c][c];
    std::size_t predicted = 0;
    // Predictions are a column sum and support is a row sum that includes the "None" column. A
    // class with row 3, 1, 1 and no other entry in its own column has precision 3/3 = 1, recall
    // 3/5 = 0.6 and F1 1.2/1.6 = 0.75.
    for (std::size_t t = 0; t < n; ++t) predicted += e.confusion[t][c];
    for (std::size_t p = 0; p <= n; ++p) f.support += e.confusion[c][p];
    f.precision = ratio(tp, predicted);
    f.recall = ratio(tp, f.support);
    const double denom = f.precision + f.recall;
    f.f1 = denom > 0 ? 2 * f.precision * f.recall / denom : 0.0;
    total_support += f.support;
    e.classes.push_back(f);
  }
  e.macro_avg.name = "macro avg";
  e.weighted_avg.name = "weighted avg";
  e.macro_avg.support = e.weighted_avg.support = total_support;
  for (const auto& f : e.classes) {
    e.macro_avg.precision += f.precision;
    e.macro_avg.recall += f.recall;
    e.macro_avg.f1 += f.f1;
    // Weighted sums are divided by the total support after the loop, macro sums by the number of
    // classes; with no classes both stay 0.
    const double w = static_cast<double>(f.support);
    e.weighted_avg.precision += w * f.precision;
    e.weighted_avg.recall += w * f.recall;
    e.weighted_avg.f1 += w * f.f1;
  }
  if (n) {
    for (double* v : {&e.macro_avg.precision, &e.macro_avg.recall, &e.macro_avg.f1}) *v /= static_cast<double>(n);
  }
  if (total_support) {
    for (double* v : {&e.weighted_avg.precision, &e.weighted_avg.recall, &e.weighted_avg.f1})
      *v /= static_cast<double>(total_support);
  }
  return e;
}

evaluation evaluate(const results_table& table, const labels_list& labels, const std::vector<std::string>& class_order) {
  const label_index index = label_index::of(labels);
  evaluation_builder b(index, table.k);
  std::set<std::string> in_results;
  for (const auto& row : table.rows) {
    b.add(row);
    in_results.insert(row.name);
  }
  // Walking the labels rather than the set keeps the missing files in the order of the labels.
  std::vector<std::string> missing;
  for (const auto& [file, label] : labels)
    if (!in_results.count(file)) missing.push_back(file);
  return b.finish(class_order, std::move(missing));
}

evaluation evaluate_files(const std::string& results_path, const std::string& labels_path,
                          const threshold_map* thresholds, const class_order_of& class_order) {
  results_reader reader(results_path);  // its header is checked before the labels are read
  const label_index labels = label_index::read(labels_path);
  evaluation_builder builder(labels, reader.k());
  for (verdict_row row; reader.next(row);) {
    // Thresholds rewrite the verdict, so they must be applied before the builder counts the row.
    if (thresholds) apply_thresholds(row, *thresholds);
    builder.add(row);
  }
  // has_name relies on the sorting done when the reader reaches the end of the file, so this
  // lookup must follow the loop.
  std::vector<std::string> missing;
  labels.each_file([&](const std::string& file) {
    if (!reader.has_name(file)) missing.push_back(file);
  });
  return builder.finish(class_order(builder.names()), std::move(missing));
}

verdict_counts count_verdicts_file(const std::string& results_path, const threshold_map* thresholds,
                                   const class_order_of& class_order, std::size_t& rows) {
  results_reader reader(results_path);
  verdict_counter counter;
  for (verdict_row row; reader.next(row);) {
    if (thresholds) apply_thresholds(row, *thresholds);
    counter.add(row);
  }
  rows = counter.rows();
  return counter.finish(class_order(counter.names()));
}

void verdict_counter::add(const verdict_row& row) {
  ++rows_;
  if (row.verdict) names_.id(row.verdict->first);
  for (const auto& c : row.top) names_.id(c.first);
  // Each row lands in exactly one of failed, none or a class count, so the three add up to rows_.
  if (!row.ok()) {
    v_.failed.emplace_back(row.name, row.status);
  } else if (!row.verdict) {
    ++v_.none;
  } else {
    ++counts_[row.verdict->first];
  }
}

verdict_counts verdict_counter::finish(const std::vector<std::string>& class_order) {
  verdict_counts v = std::move(v_);
  std::vector<std::string> occurring;
  for (const auto& [c, n] : counts_) occurring.push_back(c);
  for (const auto& c : ordered_classes(occurring, class_order)) v.per_class.emplace_back(c, counts_[c]);
  return v;
}

verdict_counts count_verdicts(const results_table& table, const std::vector<std::string>& class_order) {
  verdict_counter counter;
  for (const auto& row : table.rows) counter.add(row);
  return counter.finish(class_order);
}

std::vector<std::string> class_order_from_detail_header(const std::string& header,
                                                        const std::vector<std::string>& names) {
  // Walks the names after the header's start: at each place the longest known name that ends at a
  // space or the end ("barn spider, Araneus cavaticus" before "barn"), else an unknown word.
  const std::string head = detail_header_start;
  std::vector<std::string> order;
  // A search pinned to position 0 is a prefix test; a header with another start yields an empty
  // order.
  if (header.rfind(head, 0) != 0) return order;
  std::set<std::string> placed;
  for (std::size_t pos = head.size(); pos < header.size();) {
    const std::string* best = nullptr;
    for (const auto& n : names) {
      const std::size_t end = pos + n.size();
      if (!n.empty() && (!best || n.size() > best->size()) && header.compare(pos, n.size(), n) == 0 &&
          (end == header.size() || header[end] == ' '))
        best = &n;
    }
    if (best) {
      if (placed.insert(*best).second) order.push_back(*best);
      // Steps over the name and the space after it; after the last name this passes the end and
      // stops the loop.
      pos += best->size() + 1;
    } else {
      const auto space = header.find(' ', pos);
      if (space == std::string::npos) break;
      pos = space + 1;
    }
  }
  return order;
}

std::vector<std::string> model_class_order(const std::string& dir, const std::vector<std::string>& names) {
  std::ifstream in(path_join(dir, detail_file_name));
  std::string header;
  if (!in || !std::getline(in, header)) return {};
  // The set removes repeated names before the matching.
  const std::set<std::string> sorted(names.begin(), names.end());
  return class_order_from_detail_header(header, {sorted.begin(), sorted.end()});
}

std::vector<std::string> model_class_order(const std::string& dir, const results_table& table,
                                           const labels_list& labels) {
  std::set<std::string> names;
  for (const auto& r : table.rows) {
    if (r.verdict) names.insert(r.verdict->first);
    for (const auto& c : r.top) names.insert(c.first);
  }
  for (const auto& l : labels) names.insert(l.second);
  return model_class_order(dir, std::vector<std::string>(names.begin(), names.end()));
}

}  // namespace cls_pred
