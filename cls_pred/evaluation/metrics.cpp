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

double ratio(std::size_t a, std::size_t b) { return b ? static_cast<double>(a) / static_cast<double>(b) : 0.0; }

}  // namespace

std::vector<std::string> ordered_classes(const std::vector<std::string>& occurring,
                                         const std::vector<std::string>& class_order) {
  const std::set<std::string> present(occurring.begin(), occurring.end());
  std::vector<std::string> out;
  std::set<std::string> placed;
  for (const auto& c : class_order)
    if (present.count(c) && placed.insert(c).second) out.push_back(c);
  for (const auto& c : present)
    if (placed.insert(c).second) out.push_back(c);
  return out;
}

evaluation evaluate(const results_table& table, const labels_list& labels, const std::vector<std::string>& class_order) {
  evaluation e;
  e.k = table.k;
  e.rows = table.rows.size();
  std::unordered_map<std::string, std::string> label_of(labels.begin(), labels.end());
  std::set<std::string> in_results;
  struct pair_seen {
    std::string truth;
    std::optional<std::string> predicted;
  };
  std::vector<pair_seen> pairs;
  std::vector<std::string> occurring;
  for (const auto& row : table.rows) {
    in_results.insert(row.name);
    if (!row.ok()) ++e.failed;
    const auto l = label_of.find(row.name);
    if (l == label_of.end()) {
      e.results_not_in_labels.push_back(row.name);
      continue;
    }
    ++e.labelled;
    if (!row.ok()) continue;
    ++e.evaluated;
    const std::string& truth = l->second;
    occurring.push_back(truth);
    if (!row.verdict) {
      pairs.push_back({truth, std::nullopt});
      continue;
    }
    ++e.with_verdict;
    occurring.push_back(row.verdict->first);
    pairs.push_back({truth, row.verdict->first});
    if (row.verdict->first == truth) {
      ++e.top1_correct;
      ++e.top1_correct_with_verdict;
    }
    const bool in_top = std::any_of(row.top.begin(), row.top.end(), [&](const scored_class& c) { return c.first == truth; }) ||
                        (row.top.empty() && row.verdict->first == truth);
    if (in_top) {
      ++e.topk_correct;
      ++e.topk_correct_with_verdict;
    }
  }
  for (const auto& [file, label] : labels)
    if (!in_results.count(file)) e.labels_not_in_results.push_back(file);

  e.coverage = ratio(e.with_verdict, e.evaluated);
  e.top1_accuracy = ratio(e.top1_correct, e.evaluated);
  e.topk_accuracy = ratio(e.topk_correct, e.evaluated);
  e.top1_accuracy_with_verdict = ratio(e.top1_correct_with_verdict, e.with_verdict);
  e.topk_accuracy_with_verdict = ratio(e.topk_correct_with_verdict, e.with_verdict);

  const auto classes = ordered_classes(occurring, class_order);
  std::unordered_map<std::string, std::size_t> index;
  for (std::size_t i = 0; i < classes.size(); ++i) index[classes[i]] = i;
  const std::size_t n = classes.size();
  e.confusion.assign(n, std::vector<std::size_t>(n + 1, 0));
  for (const auto& p : pairs) e.confusion[index.at(p.truth)][p.predicted ? index.at(*p.predicted) : n]++;

  std::size_t total_support = 0;
  for (std::size_t c = 0; c < n; ++c) {
    class_figures f;
    f.name = classes[c];
    const std::size_t tp = e.confusion[c][c];
    std::size_t predicted = 0;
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

verdict_counts count_verdicts(const results_table& table, const std::vector<std::string>& class_order) {
  verdict_counts v;
  std::map<std::string, std::size_t> counts;
  std::vector<std::string> occurring;
  for (const auto& row : table.rows) {
    if (!row.ok()) {
      v.failed.emplace_back(row.name, row.status);
    } else if (!row.verdict) {
      ++v.none;
    } else {
      ++counts[row.verdict->first];
      occurring.push_back(row.verdict->first);
    }
  }
  for (const auto& c : ordered_classes(occurring, class_order)) v.per_class.emplace_back(c, counts[c]);
  return v;
}

std::vector<std::string> class_order_from_detail_header(const std::string& header,
                                                        const std::vector<std::string>& names) {
  // Walks the names after the header's start: at each place the longest known name that ends at a
  // space or the end ("barn spider, Araneus cavaticus" before "barn"), else an unknown word.
  const std::string head = detail_header_start;
  std::vector<std::string> order;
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
      pos += best->size() + 1;
    } else {
      const auto space = header.find(' ', pos);
      if (space == std::string::npos) break;
      pos = space + 1;
    }
  }
  return order;
}

std::vector<std::string> model_class_order(const std::string& dir, const results_table& table,
                                           const labels_list& labels) {
  std::ifstream in(path_join(dir, detail_file_name));
  std::string header;
  if (!in || !std::getline(in, header)) return {};
  std::set<std::string> names;
  for (const auto& r : table.rows) {
    if (r.verdict) names.insert(r.verdict->first);
    for (const auto& c : r.top) names.insert(c.first);
  }
  for (const auto& l : labels) names.insert(l.second);
  return class_order_from_detail_header(header, {names.begin(), names.end()});
}

}  // namespace cls_pred
