/*
 * Builds precision/recall curves from labelled results and picks a threshold per class from them.
 * Rows enter through curve_builder::add, which counts support and stores a short record per
 * verdict; finish then sorts the records and sweeps down each requested class. tune_thresholds
 * reads the resulting points, relying on their ascending order, and tuned_thresholds writes the
 * picks over an existing map. The builder keeps a reference to the label index, so the index must
 * outlive it.
 */
#include "cls_pred/evaluation/tuning.h"

#include <algorithm>
#include <cmath>
#include <unordered_map>

namespace cls_pred {

curve_builder::curve_builder(const label_index& labels) : labels_(labels), names_(labels.classes()) {}

void curve_builder::add(const verdict_row& row) {
  const auto l = labels_.find(row.name);
  if (!l || !row.ok()) return;
  if (support_.size() <= *l) support_.resize(*l + 1, 0);
  // Support is counted before the verdict is looked at, so a labelled image without a verdict
  // still lowers its class's recall.
  ++support_[*l];
  const auto v = unfiltered_verdict(row);
  // A NaN confidence passes no threshold: that verdict is never kept.
  if (v && !std::isnan(v->second)) {
    const std::uint32_t cls = names_.id(v->first);
    // names_ starts with the labels' classes under the same numbers, so equal numbers mean the
    // verdict names the labelled class.
    verdicts_.push_back({v->second, cls, cls == *l});
  }
}

// With support 4 and verdicts 0.9 right, 0.8 right and 0.8 wrong, the points are 0.9 (precision
// 1/1, recall 1/4) and 0.8 (precision 2/3, recall 2/4), returned with 0.8 first.
std::vector<class_curve> curve_builder::finish(const std::vector<std::string>& classes) {
  // By class, highest confidence first: walking down a class, each distinct value adds the verdicts at it.
  std::sort(verdicts_.begin(), verdicts_.end(), [](const verdict& a, const verdict& b) {
    return a.cls != b.cls ? a.cls < b.cls : a.confidence > b.confidence;
  });
  std::vector<class_curve> curves;
  for (const auto& name : classes) {
    class_curve c;
    c.name = name;
    const auto id = names_.find(name);
    // support_ reaches no further than the highest label number seen, so a class known from
    // verdicts alone may lie past its end.
    if (id && *id < support_.size()) c.support = support_[*id];
    auto i = id ? std::lower_bound(verdicts_.begin(), verdicts_.end(), *id,
                                   [](const verdict& v, std::uint32_t cls) { return v.cls < cls; })
                : verdicts_.end();
    std::size_t kept = 0, correct = 0;
    // A class without a number starts at the end, so the first test stops the loop before *id is
    // read.
    while (i != verdicts_.end() && i->cls == *id) {
      const double t = i->confidence;
      // Equal confidences are taken together because no threshold can separate them.
      for (; i != verdicts_.end() && i->cls == *id && i->confidence == t; ++i) {
        ++kept;
        correct += i->correct;
      }
      c.points.push_back({t, static_cast<double>(correct) / static_cast<double>(kept),
                          c.support ? static_cast<double>(correct) / static_cast<double>(c.support) : 0.0});
    }
    std::reverse(c.points.begin(), c.points.end());
    curves.push_back(std::move(c));
  }
  // Swapping with an empty vector gives the memory back, where clear() would keep the capacity.
  std::vector<verdict>().swap(verdicts_);
  return curves;
}

std::vector<class_curve> pr_curves(const results_table& table, const labels_list& labels,
                                   const std::vector<std::string>& classes) {
  const label_index index = label_index::of(labels);
  curve_builder b(index);
  for (const auto& row : table.rows) b.add(row);
  return b.finish(classes);
}

std::vector<class_curve> pr_curves_files(const std::string& results_path, const std::string& labels_path,
                                         const std::vector<std::string>& classes) {
  results_reader reader(results_path);
  const label_index labels = label_index::read(labels_path);
  curve_builder builder(labels);
  builder.reserve(reader.row_bound());
  for (verdict_row row; reader.next(row);) builder.add(row);
  return builder.finish(classes);
}

std::vector<class_tuning> tune_thresholds(const std::vector<class_curve>& curves, tune_target target, double value) {
  std::vector<class_tuning> out;
  for (const auto& c : curves) {
    class_tuning t;
    t.name = c.name;
    t.support = c.support;
    if (c.points.empty()) {
      out.push_back(t);
      continue;
    }
    const pr_point* pick = nullptr;
    if (target == tune_target::precision) {
      // Precision can rise and fall along the curve, so this takes the first point that reaches
      // the target, which is the lowest threshold.
      for (const auto& p : c.points)
        if (p.precision >= value) {
          pick = &p;
          break;
        }
      t.reached = pick != nullptr;
      if (!pick) {
        pick = &c.points.front();
        for (const auto& p : c.points)
          if (p.precision > pick->precision) pick = &p;
      }
    } else {
      // Recall cannot grow as the threshold rises, so the first hit from the top is the highest
      // threshold. Without support the recall is a placeholder 0, which must not count as meeting
      // a target of 0.
      for (auto p = c.points.rbegin(); p != c.points.rend(); ++p)
        if (c.support && p->recall >= value) {
          pick = &*p;
          break;
        }
      t.reached = pick != nullptr;
      if (!pick) pick = &c.points.front();
    }
    t.threshold = pick->threshold;
    t.precision = pick->precision;
    t.recall = pick->recall;
    out.push_back(t);
  }
  return out;
}

threshold_map tuned_thresholds(const std::vector<class_tuning>& tuning, threshold_map current) {
  for (const auto& t : tuning)
    if (t.threshold) current[t.name] = *t.threshold;
  return current;
}

}  // namespace cls_pred
