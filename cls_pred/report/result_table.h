#pragma once
/// results.csv of a result folder, read back into columns for the report page.
#include <optional>
#include <string>
#include <vector>

namespace cls_pred {

inline constexpr const char* results_file_name = "results.csv";

/// One row of results.csv. `status` is "ok" or "failed: <reason>"; class and confidence are
/// absent for the verdict "None" and for failed files; `top` holds (class, probability) pairs.
struct result_row {
  std::string name, status, result;
  std::optional<std::string> class_name;
  std::optional<double> confidence;
  std::vector<std::pair<std::string, double>> top;
  std::optional<double> time_pred;
};

struct result_table {
  int k = 0;  ///< how many top pairs the header names
  std::vector<result_row> rows;
};

/// Reads results.csv at `path` by its header's column names. A missing column, a row with another
/// number of fields than the header or a number that does not read is an error naming the file,
/// the row and the column.
result_table read_result_table(const std::string& path);

}  // namespace cls_pred
