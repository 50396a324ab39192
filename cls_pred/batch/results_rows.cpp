#include "cls_pred/batch/results_rows.h"

#include <algorithm>
#include <cmath>

#include <fmt/format.h>

#include "cls_pred/errors.h"

namespace cls_pred {

bool results_csv_on(const args& a) { return !a.has(results_csv_field) || a.is_on(results_csv_field); }

std::size_t results_k(const args& a, std::size_t num_classes) {
  std::int64_t k = default_top_k;
  if (a.has(top_k_field)) {
    k = a.get_int(top_k_field);
    if (k < 1) throw error(fmt::format("option top_k must be at least 1, got {}", k));
  }
  // k is at least 1 here, so the cast cannot wrap. With top_k 5 and 3 classes the result is 3.
  return std::min(static_cast<std::size_t>(k), num_classes);
}

std::vector<std::string> results_header(std::size_t k, bool timed) {
  std::vector<std::string> h = {"name", "status", "result", "class", "confidence"};
  for (std::size_t i = 1; i <= k; ++i) {
    h.push_back(fmt::format("top{}_class", i));
    h.push_back(fmt::format("top{}_prob", i));
  }
  for (const char* c : {"pieces", "votes", "time_pred"}) h.push_back(c);
  if (timed) h.push_back(time_column);
  return h;
}

std::vector<det_dict::entry> top_entries(const det_dict& dets, std::size_t k) {
  // The K first of a stable sort, highest first and NaN last, found by a partial sort of
  // pointers with the position breaking ties: the calling thread does this for every file,
  // and copying and sorting all of a thousand classes' names cost more than the rest of its row.
  std::vector<const det_dict::entry*> order;
  order.reserve(dets.size());
  for (const auto& e : dets) order.push_back(&e);
  const auto before = [](const det_dict::entry* a, const det_dict::entry* b) {
    const bool a_nan = std::isnan(a->second), b_nan = std::isnan(b->second);
    if (a_nan != b_nan) return b_nan;
    if (!a_nan && a->second != b->second) return a->second > b->second;
    return a < b;  // entries are contiguous, in the dictionary's order
  };
  const auto end = order.begin() + static_cast<std::ptrdiff_t>(std::min(k, order.size()));
  std::partial_sort(order.begin(), end, order.end(), before);
  std::vector<det_dict::entry> top;
  top.reserve(static_cast<std::size_t>(end - order.begin()));
  for (auto it = order.begin(); it != end; ++it) top.push_back(**it);
  return top;
}

namespace {

// Widening shows the float's exact neighbour: 0.1f is written as 0.10000000149011612.
std::string number(float v) { return fmt::format("{}", static_cast<double>(v)); }

}  // namespace

std::vector<std::string> results_row(const std::string& name, const std::string& result_text,
                                     const pred_record& record, std::size_t k) {
  std::vector<std::string> row = {name, "ok", result_text, "", ""};
  if (record.result_dets && !record.result_dets->empty()) {
    // Only the first entry of result_dets is used as the verdict.
    const auto& [verdict, confidence] = *record.result_dets->begin();
    row[3] = verdict;
    row[4] = number(confidence);
  }
  const auto top = top_entries(record.verdict_piece_dets, k);
  for (std::size_t i = 0; i < k; ++i) {
    row.push_back(i < top.size() ? top[i].first : "");
    row.push_back(i < top.size() ? number(top[i].second) : "");
  }
  // Zero pieces stands for unknown, so votes is left empty with it.
  row.push_back(record.pieces ? std::to_string(record.pieces) : "");
  row.push_back(record.pieces ? std::to_string(record.votes) : "");
  row.push_back(fmt::format("{:.6f}", record.tm_pred.tm_pred_total));
  return row;
}

std::vector<std::string> failed_results_row(const std::string& name, const std::string& status, std::size_t k) {
  // Sized from the header, so it follows k: for k = 2 it is 5 + 4 + 3 = 12 cells.
  std::vector<std::string> row(results_header(k).size());
  row[0] = name;
  row[1] = status;
  return row;
}

}  // namespace cls_pred
