#include "cls_pred/evaluation/tuning.h"

#include <algorithm>
#include <cmath>
#include <unordered_map>

namespace cls_pred {

std::vector<class_curve> pr_curves(const results_table& table, const labels_list& labels,
                                   const std::vector<std::string>& classes) {
  const std::unordered_map<std::string, std::string> label_of(labels.begin(), labels.end());
  struct verdict {
    double confidence;
    bool correct;
  };
  std::unordered_map<std::string, std::vector<verdict>> by_class;
  std::unordered_map<std::string, std::size_t> support;
  for (const auto& row : table.rows) {
    const auto l = label_of.find(row.name);
    if (l == label_of.end() || !row.ok()) continue;
    ++support[l->second];
    const auto v = unfiltered_verdict(row);
    // A NaN confidence passes no threshold: that verdict is never kept.
    if (v && !std::isnan(v->second)) by_class[v->first].push_back({v->second, v->first == l->second});
  }
  std::vector<class_curve> curves;
  for (const auto& name : classes) {
    class_curve c;
    c.name = name;
    c.support = support[name];
    auto& vs = by_class[name];
    // Highest confidence first: walking down, each distinct value adds the verdicts at it.
    std::sort(vs.begin(), vs.end(), [](const verdict& a, const verdict& b) { return a.confidence > b.confidence; });
    std::size_t kept = 0, correct = 0;
    for (std::size_t i = 0; i < vs.size();) {
      const double t = vs[i].confidence;
      for (; i < vs.size() && vs[i].confidence == t; ++i) {
        ++kept;
        correct += vs[i].correct;
      }
      c.points.push_back({t, static_cast<double>(correct) / static_cast<double>(kept),
                          c.support ? static_cast<double>(correct) / static_cast<double>(c.support) : 0.0});
    }
    std::reverse(c.points.begin(), c.points.end());
    curves.push_back(std::move(c));
  }
  return curves;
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
