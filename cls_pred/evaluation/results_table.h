#pragma once
/// A run's results.csv and a labels file, read back for evaluation.
#include <cstddef>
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
  bool ok() const noexcept { return status == "ok"; }
};

struct results_table {
  std::size_t k = 0;  ///< topN column pairs in the header
  std::vector<verdict_row> rows;
};

/// results.csv rows; `source` names it in errors, which give the row and column at fault.
results_table parse_results(const csv_rows& rows, const std::string& source);
/// The results.csv at `path`.
results_table read_results(const std::string& path);

/// The verdict before any threshold: the verdict's piece's top class (top1), or, for rows
/// without the piece's classes, the verdict column. nullopt for a failed row or none at all.
std::optional<scored_class> unfiltered_verdict(const verdict_row& row);

/// The rows with each verdict filtered as the run's threshold filter does it: kept when its class
/// has a threshold and its confidence is at least that threshold.
results_table apply_thresholds(results_table table, const threshold_map& thresholds);

/// (file, label) rows of a labels CSV with a header naming the columns "file" and "label" (other
/// columns allowed); a file labelled twice, or a row without the two, is an error naming the row.
std::vector<std::pair<std::string, std::string>> read_labels_csv(const std::string& path);

}  // namespace cls_pred
