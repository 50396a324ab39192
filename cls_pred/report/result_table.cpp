/*
 * Reads a results CSV whole and turns it into typed rows. The header row becomes a map from column
 * name to position, the needed columns are looked up there once, and each later row is then read
 * by position. Blank cells become absent values, while malformed ones throw, so a caller gets
 * either the complete table or an exception.
 */
#include "cls_pred/report/result_table.h"

#include <cerrno>
#include <cstdlib>
#include <map>

#include <fmt/format.h>

#include "cls_pred/common/csv.h"
#include "cls_pred/errors.h"

namespace cls_pred {
namespace {

// The call operator is for columns the table cannot do without and throws; `find` is for optional
// ones and leaves the decision to the caller.
struct columns {
  std::map<std::string, std::size_t> at;
  std::size_t operator()(const std::string& path, const std::string& name) const {
    const auto it = at.find(name);
    if (it == at.end()) throw error(fmt::format("{}: the header has no column '{}'", path, name));
    return it->second;
  }
  std::optional<std::size_t> find(const std::string& name) const {
    const auto it = at.find(name);
    return it == at.end() ? std::nullopt : std::optional<std::size_t>(it->second);
  }
};

// Blank text is an absent value, not an error. Otherwise strtod must consume the whole text, so
// "0.5x" throws.
std::optional<double> number(const std::string& text, const std::string& path, std::size_t row, const std::string& column) {
  if (text.empty()) return std::nullopt;
  char* end = nullptr;
  // strtod sets errno on a range error but never clears it, so a stale ERANGE would reject a good
  // number.
  errno = 0;
  const double v = std::strtod(text.c_str(), &end);
  if (end != text.c_str() + text.size() || errno == ERANGE)
    throw error(fmt::format("{}, row {}: column '{}' holds '{}', not a number", path, row, column, text));
  return v;
}

}  // namespace

result_table read_result_table(const std::string& path) {
  const csv_rows rows = read_csv(path);
  if (rows.empty()) throw error(path + ": empty, no header row");
  columns col;
  // `emplace` keeps the first entry, so of two columns with the same name the leftmost is used.
  for (std::size_t i = 0; i < rows[0].size(); ++i) col.at.emplace(rows[0][i], i);
  const std::size_t name = col(path, "name"), status = col(path, "status"), result = col(path, "result"),
                    cls = col(path, "class"), confidence = col(path, "confidence");
  const auto time_pred = col.find("time_pred");
  std::vector<std::pair<std::size_t, std::size_t>> top;
  // Pairs count up from 1 and stop at the first number lacking either column: a header with pairs
  // 1, 2 and 4 gives k = 2.
  for (int i = 1;; ++i) {
    const auto c = col.find(fmt::format("top{}_class", i)), p = col.find(fmt::format("top{}_prob", i));
    if (!c || !p) break;
    top.emplace_back(*c, *p);
  }

  result_table table;
  table.k = static_cast<int>(top.size());
  table.rows.reserve(rows.size() - 1);
  for (std::size_t r = 1; r < rows.size(); ++r) {
    const auto& f = rows[r];
    // The positions come from the header, so this check keeps every f[...] below in range. Rows
    // are reported counting the header as row 1, hence r + 1.
    if (f.size() != rows[0].size())
      throw error(fmt::format("{}, row {}: {} fields where the header has {}", path, r + 1, f.size(), rows[0].size()));
    result_row row;
    row.name = f[name];
    row.status = f[status];
    row.result = f[result];
    if (!f[cls].empty()) row.class_name = f[cls];
    row.confidence = number(f[confidence], path, r + 1, "confidence");
    for (std::size_t i = 0; i < top.size(); ++i) {
      const auto& [c, p] = top[i];
      // A blank class drops the pair, so `row.top` can be shorter than `k`; a class with a blank
      // probability is kept with 0.0.
      if (f[c].empty()) continue;
      const auto prob = number(f[p], path, r + 1, rows[0][p]);
      row.top.emplace_back(f[c], prob.value_or(0.0));
    }
    if (time_pred) row.time_pred = number(f[*time_pred], path, r + 1, "time_pred");
    table.rows.push_back(std::move(row));
  }
  return table;
}

}  // namespace cls_pred
