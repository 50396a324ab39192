#pragma once
/// The files an earlier run of a result folder finished, read back from its reports: what a
/// resumed run skips, and which marked images a new run clears away.
#include <cstdint>
#include <string>
#include <vector>

namespace cls_pred {

struct finished_file {
  std::string name;
  bool predicted = true;     ///< false: a failed file (known from results.csv only)
  std::string result_text;   ///< of a predicted file
  double tm_pred = 0;        ///< from tm.csv, to its three decimals
};

struct finished_rows {
  std::vector<finished_file> files;  ///< in report order
  /// Bytes of each report that hold the header and the rows of these files (complete rows only).
  std::uint64_t tm_bytes = 0, detail_bytes = 0, results_bytes = 0;
  bool from_results = false;  ///< results.csv was read (failed files are known)
};

/// The files whose rows are complete in every report of `save_dir`: tm.csv and detail.csv, and
/// results.csv when `with_results` (then failed files count too). A row cut short by a kill, or a
/// file with a row in one report and not yet in the next, is left out. `num_classes` is the
/// number of per-class values of a detail row. Reports that do not read as this tool's are an
/// error naming the file.
finished_rows read_finished_rows(const std::string& save_dir, std::size_t num_classes, bool with_results);

/// Cuts the reports back to `rows`, so that appending continues after the last finished file.
void cut_reports(const std::string& save_dir, const finished_rows& rows);

}  // namespace cls_pred
