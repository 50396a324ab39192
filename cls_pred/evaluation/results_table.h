#pragma once
/// A run's results.csv and a labels file, read back for evaluation: whole, or one row at a time in
/// memory that grows by a few bytes a row.
#include <cstddef>
#include <cstdint>
#include <fstream>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "cls_pred/common/csv.h"
#include "cls_pred/setup/model_config.h"

namespace cls_pred {

/// A class and its confidence.
using scored_class = std::pair<std::string, double>;

struct verdict_row {
  std::string name;
  std::string status;                   ///< "ok", or "failed: <reason>"
  std::optional<scored_class> verdict;  ///< the class and confidence columns; nullopt for "None"
  std::vector<scored_class> top;        ///< the non-empty topN columns, top1 first
  std::optional<double> time = std::nullopt;  ///< a video frame's time in seconds (the time column)
  bool ok() const noexcept { return status == "ok"; }
};

struct results_table {
  std::size_t k = 0;  ///< topN column pairs in the header
  std::vector<verdict_row> rows;
  bool timed = false;  ///< the header ends with the time column of a run that takes videos
};

/// results.csv rows; `source` names it in errors, which give the row and column at fault.
results_table parse_results(const csv_rows& rows, const std::string& source);
/// The results.csv at `path`.
results_table read_results(const std::string& path);

/// Finds the first name that has a second row, from a 64-bit hash a row: candidates are names
/// whose hashes meet, confirmed by reading the names again.
class repeat_check {
 public:
  void reserve(std::size_t rows) { hashes_.reserve(rows); }
  void add(const std::string& name);
  std::size_t size() const noexcept { return hashes_.size(); }
  /// The index (from 0) and name of the first of the rows added that repeats an earlier one.
  /// `names_again(visit)` calls `visit` with the names of the rows in order, from the first, until
  /// it returns false. Sorts what it holds: call it once, at the end.
  std::optional<std::pair<std::size_t, std::string>> first_repeat(
      const std::function<void(const std::function<bool(const std::string&)>&)>& names_again);
  /// After first_repeat: whether `name` is among the rows (as far as a 64-bit hash tells).
  bool holds(const std::string& name) const;

 private:
  std::vector<std::uint64_t> hashes_;
};

/// The results.csv at `path` one row at a time, with parse_results' checks and errors (a name with
/// a second row included, reported as parse_results reports it).
class results_reader {
 public:
  explicit results_reader(const std::string& path);
  std::size_t k() const noexcept { return k_; }
  /// The header ends with the time column of a run that takes videos.
  bool timed() const noexcept { return timed_; }
  /// At least the rows the file holds (its lines).
  std::size_t row_bound() const noexcept { return bound_; }
  /// The next row; false after the last, once every name is known to be unique.
  bool next(verdict_row& row);
  /// The fields of the row last read, as the file has them.
  const std::vector<std::string>& fields() const noexcept { return fields_; }
  /// After the last row: rows read and whether `name` is one of them.
  std::size_t rows() const noexcept;
  bool has_name(const std::string& name) const;
  ~results_reader();

 private:
  std::string path_;
  std::ifstream in_;
  csv_reader csv_;
  std::vector<std::string> fields_;
  std::unique_ptr<class results_row_parser> parser_;
  std::function<void(const std::function<bool(const std::string&)>&)> names_again_;
  std::size_t k_ = 0, bound_ = 0;
  bool timed_ = false;
  bool done_ = false;
};

/// The verdict before any threshold: the verdict's piece's top class (top1), or, for rows
/// without the piece's classes, the verdict column. nullopt for a failed row or none at all.
std::optional<scored_class> unfiltered_verdict(const verdict_row& row);

/// The row's verdict filtered as the run's threshold filter does it: kept when its class has a
/// threshold and its confidence is at least that threshold.
void apply_thresholds(verdict_row& row, const threshold_map& thresholds);
/// apply_thresholds on every row.
results_table apply_thresholds(results_table table, const threshold_map& thresholds);

/// Hands every (file, label) row of a labels CSV to `take`, in the file's order, holding 8 bytes
/// a row; the file is read with read_labels_csv's checks and errors (a file labelled twice is
/// found at the end, before which `take` has seen every row).
void for_each_label(const std::string& path, const std::function<void(const std::string&, const std::string&)>& take);

/// (file, label) rows of a labels CSV with a header naming the columns "file" and "label" (other
/// columns allowed); a file labelled twice, or a row without the two, is an
/// error naming the row.
std::vector<std::pair<std::string, std::string>> read_labels_csv(const std::string& path);

}  // namespace cls_pred
