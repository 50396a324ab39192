#include "cls_pred/evaluation/results_table.h"

#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <set>

#include <fmt/format.h>

#include "cls_pred/errors.h"

namespace cls_pred {
namespace {

const std::vector<std::string> leading = {"name", "status", "result", "class", "confidence"};
const std::vector<std::string> trailing = {"pieces", "votes", "time_pred"};

double number(const std::string& text, const std::string& source, std::size_t row, const std::string& column) {
  char* end = nullptr;
  errno = 0;
  const double v = std::strtod(text.c_str(), &end);
  if (text.empty() || *end != '\0' || errno == ERANGE)
    throw error(fmt::format("{}, row {}: column {} holds '{}', not a number", source, row, column, text));
  return v;
}

}  // namespace

results_table parse_results(const csv_rows& rows, const std::string& source) {
  if (rows.empty()) throw error(source + ": empty, not a results table (no header row)");
  const auto& header = rows[0];
  const std::size_t extra = leading.size() + trailing.size();
  const auto bad_header = [&] {
    return error(fmt::format("{}: the header is not that of a results table (name,status,result,class,confidence,"
                             "top1_class,top1_prob,...,pieces,votes,time_pred)",
                             source));
  };
  if (header.size() < extra || (header.size() - extra) % 2) throw bad_header();
  results_table t;
  t.k = (header.size() - extra) / 2;
  for (std::size_t i = 0; i < leading.size(); ++i)
    if (header[i] != leading[i]) throw bad_header();
  for (std::size_t i = 0; i < t.k; ++i)
    if (header[5 + 2 * i] != fmt::format("top{}_class", i + 1) || header[6 + 2 * i] != fmt::format("top{}_prob", i + 1))
      throw bad_header();
  for (std::size_t i = 0; i < trailing.size(); ++i)
    if (header[5 + 2 * t.k + i] != trailing[i]) throw bad_header();

  std::set<std::string> names;
  for (std::size_t r = 1; r < rows.size(); ++r) {
    const auto& f = rows[r];
    const std::size_t row = r + 1;  // the header is row 1
    if (f.size() != header.size())
      throw error(fmt::format("{}, row {}: {} fields where the header has {}", source, row, f.size(), header.size()));
    verdict_row out;
    out.name = f[0];
    out.status = f[1];
    if (!names.insert(out.name).second) throw error(fmt::format("{}, row {}: '{}' has a second row", source, row, out.name));
    if (!out.ok() && out.status.rfind("failed", 0) != 0)
      throw error(fmt::format("{}, row {}: status '{}' is neither ok nor failed", source, row, out.status));
    if (out.ok() && !f[3].empty()) out.verdict = scored_class{f[3], number(f[4], source, row, "confidence")};
    for (std::size_t i = 0; out.ok() && i < t.k; ++i) {
      const std::string& c = f[5 + 2 * i];
      if (c.empty()) break;
      out.top.emplace_back(c, number(f[6 + 2 * i], source, row, header[6 + 2 * i]));
    }
    t.rows.push_back(std::move(out));
  }
  return t;
}

results_table read_results(const std::string& path) { return parse_results(read_csv(path), path); }

std::optional<scored_class> unfiltered_verdict(const verdict_row& row) {
  if (!row.ok()) return std::nullopt;
  if (!row.top.empty()) return row.top.front();
  return row.verdict;
}

results_table apply_thresholds(results_table table, const threshold_map& thresholds) {
  for (auto& row : table.rows) {
    auto v = unfiltered_verdict(row);
    if (v) {
      const auto t = thresholds.find(v->first);
      if (t == thresholds.end() || !(v->second >= t->second)) v.reset();
    }
    row.verdict = v;
  }
  return table;
}

std::vector<std::pair<std::string, std::string>> read_labels_csv(const std::string& path) {
  const csv_rows rows = read_csv(path);
  if (rows.empty()) throw error("labels file '" + path + "' is empty; expected a header 'file,label' and a row per image");
  std::optional<std::size_t> file_col, label_col;
  for (std::size_t i = 0; i < rows[0].size(); ++i) {
    if (rows[0][i] == "file" && !file_col) file_col = i;
    if (rows[0][i] == "label" && !label_col) label_col = i;
  }
  if (!file_col || !label_col)
    throw error("labels file '" + path + "': the header row must name the columns 'file' and 'label'");
  std::vector<std::pair<std::string, std::string>> labels;
  std::set<std::string> seen;
  for (std::size_t r = 1; r < rows.size(); ++r) {
    const auto& f = rows[r];
    if (f.size() <= std::max(*file_col, *label_col))
      throw error(fmt::format("labels file '{}', row {}: {} fields, too few for the file and the label", path, r + 1,
                              f.size()));
    if (!seen.insert(f[*file_col]).second)
      throw error(fmt::format("labels file '{}', row {}: '{}' is labelled a second time", path, r + 1, f[*file_col]));
    labels.emplace_back(f[*file_col], f[*label_col]);
  }
  return labels;
}

}  // namespace cls_pred
