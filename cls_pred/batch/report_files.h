#pragma once
/// The reports of a batch run: their line formats as pure functions, and their writer.
#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "cls_pred/batch/run_stats.h"
#include "cls_pred/prediction/det_dict.h"

namespace cls_pred {

inline constexpr const char* summary_file_name = "summary.txt";
inline constexpr const char* tm_file_name = "tm.csv";
inline constexpr const char* detail_file_name = "detail.csv";

/// "name total read save pred init resize detect filter"
std::string tm_header();
/// What a detail.csv header starts with, before the class names.
inline constexpr const char* detail_header_start = "name result ";
/// `detail_header_start` followed by the class names joined by spaces (trailing space kept when empty).
std::string detail_header(const std::vector<std::string>& classes);
/// The class names back from a detail.csv header, split at spaces: joined again by detail_header
/// they give the header unchanged. An error when it does not start with `detail_header_start`.
std::vector<std::string> detail_header_classes(const std::string& header);

/// One timing row: the file's total, read and save times, then the prediction's five timings.
std::string tm_row(const std::string& name, double tm, double tm_imread, double tm_save,
                   const std::array<double, 5>& tm_result);
/// One detail row: per class of `classes`, its mark value with four decimals, or "0" when absent.
std::string detail_row(const std::string& name, const std::string& result_text,
                       const std::vector<std::string>& classes, const det_dict& marks);

/// Name and prediction time (its "pred" column) of a tm.csv row; the name may hold spaces,
/// the eight numbers after it never do. nullopt for a row of another shape.
std::optional<std::pair<std::string, double>> tm_row_name_and_pred(const std::string& row);

/// The seven fixed summary lines, blank lines and tilde rules included.
std::vector<std::string> summary_lines(const run_summary& s);
/// True when `lines` (summary.txt) open with the fixed block of summary_lines, as a finished run
/// writes it.
bool summary_complete(const std::vector<std::string>& lines);

/// The open report files of one run. Every line reaches the file as it is written, whole, in one
/// write, so a crash or a kill keeps the rows of the images already done and never half a row.
/// Errors name the file.
class report_files {
 public:
  /// Creates summary.txt, then tm.csv and detail.csv with their headers, replacing old files;
  /// then results.csv with `results_header` when given, else an old results.csv is removed (it
  /// would describe another run).
  /// With `resume` set the tables are continued instead: opened for appending, headers not
  /// written again (only summary.txt starts afresh).
  report_files(const std::string& save_dir, const std::vector<std::string>& classes,
               const std::optional<std::vector<std::string>>& results_header = std::nullopt, bool resume = false);
  /// Closes whatever is still open (a run that ended early), in the same order as `close`.
  ~report_files();
  report_files(const report_files&) = delete;
  report_files& operator=(const report_files&) = delete;

  void add_tm_row(const std::string& row);
  void add_detail_row(const std::string& row);
  void add_summary_line(const std::string& line);
  /// One results.csv row (CSV fields); nothing when the run writes no results.csv.
  void add_results_row(const std::vector<std::string>& fields);
  bool has_results() const noexcept { return !results_.path.empty(); }

  /// Closes summary.txt, detail.csv, tm.csv and results.csv, in this order.
  void close();

 private:
  struct file {
    std::string path;
    int fd = -1;
    std::uint64_t size = 0;  // bytes of whole lines in the file: where a failed write is cut back to
    std::string line;        // the line being written, its break included (kept to reuse its memory)
    ~file();
    void open(bool append = false);
    void write_line(const std::string& text);
    void close();
  };
  file summary_, tm_, detail_, results_;
};

}  // namespace cls_pred
