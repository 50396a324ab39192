/*
 * Reads the reports of an earlier run back into the list of files it finished, and cuts those
 * reports to match. read_finished_rows pairs the rows of tm.csv and detail.csv by position, then,
 * when asked, lets results.csv decide which pairs count. Along with the files it records how many
 * bytes of each report to keep, and cut_reports applies those lengths, so it needs the result of a
 * read made on the same unchanged folder.
 */
#include "cls_pred/batch/finished_rows.h"

#include <filesystem>
#include <fstream>
#include <sstream>
#include <system_error>

#include <fmt/format.h>

#include "cls_pred/batch/report_files.h"
#include "cls_pred/batch/results_rows.h"
#include "cls_pred/common/csv.h"
#include "cls_pred/common/paths.h"
#include "cls_pred/errors.h"

namespace cls_pred {
namespace {

namespace fs = std::filesystem;

std::string read_whole(const std::string& path) {
  // Binary mode keeps offsets in the text equal to bytes on disk, which cut_reports relies on.
  std::ifstream in(path, std::ios::binary);
  if (!in) throw error(fmt::format("cannot read the report '{}' to resume from", path));
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

/// Each line ended by a line break (outside quotes when `csv`), with the bytes up to its end; a
/// last line without its break was cut short and is left out.
std::vector<std::pair<std::string, std::uint64_t>> whole_lines(const std::string& text, bool csv) {
  std::vector<std::pair<std::string, std::uint64_t>> lines;
  bool quoted = false;
  std::size_t start = 0;
  for (std::size_t i = 0; i < text.size(); ++i) {
    // A doubled quote inside a quoted field flips the state twice and so leaves it unchanged.
    if (csv && text[i] == '"') quoted = !quoted;
    if (text[i] == '\n' && !quoted) {
      // The text "a\nb\nc" gives {"a", 2} and {"b", 4}; "c" has no break and is dropped.
      lines.emplace_back(text.substr(start, i - start), i + 1);
      start = i + 1;
    }
  }
  return lines;
}

/// The text before the `n`-th space from the right, and the fields after it.
bool split_right(const std::string& line, std::size_t n, std::string& head, std::vector<std::string>& tail) {
  // Cutting from the right lets the head contain spaces: "a b.jpg 1 2" with n = 2 gives the head
  // "a b.jpg" and the tail "1", "2".
  std::size_t end = line.size();
  tail.assign(n, "");
  for (std::size_t k = n; k-- > 0;) {
    const auto cut = line.rfind(' ', end == 0 ? 0 : end - 1);
    if (cut == std::string::npos || end == 0) return false;
    tail[k] = line.substr(cut + 1, end - cut - 1);
    end = cut;
  }
  head = line.substr(0, end);
  return true;
}

[[noreturn]] void unreadable(const std::string& path, std::size_t line, const std::string& what) {
  throw error(fmt::format("cannot resume from '{}': line {} {}", path, line, what));
}

}  // namespace

finished_rows read_finished_rows(const std::string& save_dir, std::size_t num_classes, bool with_results) {
  const std::string tm_path = path_join(save_dir, tm_file_name), detail_path = path_join(save_dir, detail_file_name);
  const auto tm_lines = whole_lines(read_whole(tm_path), false);
  const auto detail_lines = whole_lines(read_whole(detail_path), false);
  if (tm_lines.empty() || tm_lines[0].first != tm_header()) unreadable(tm_path, 1, "is not the header of tm.csv");
  if (detail_lines.empty()) unreadable(detail_path, 1, "is missing: no header");

  // tm.csv and detail.csv rows of the predicted files, pairwise: the run writes them in this order.
  struct predicted_row {
    std::string name, result_text;
    double tm_pred;
  };
  std::vector<predicted_row> predicted;
  // Both reports have at least a header here, so the subtraction cannot wrap. A surplus row in the
  // longer report has no partner and is ignored.
  const std::size_t pairs = std::min(tm_lines.size(), detail_lines.size()) - 1;
  for (std::size_t i = 1; i <= pairs; ++i) {
    std::string name, head;
    std::vector<std::string> times, values;
    if (!split_right(tm_lines[i].first, 8, name, times)) unreadable(tm_path, i + 1, "is not a timing row");
    const std::string& detail = detail_lines[i].first;
    // Matching the whole name plus a space is what allows the name to be stripped by length below,
    // even when it contains spaces.
    if (detail.rfind(name + " ", 0) != 0) unreadable(detail_path, i + 1, "does not follow tm.csv (" + name + ")");
    if (!split_right(detail.substr(name.size() + 1), num_classes, head, values))
      unreadable(detail_path, i + 1, "is not a detail row");
    if (num_classes == 0 && !head.empty() && head.back() == ' ') head.pop_back();  // the empty class part
    predicted.push_back({name, head, std::stod(times[3])});
  }

  finished_rows rows;
  std::size_t kept_predicted = predicted.size();
  if (with_results) {
    const std::string results_path = path_join(save_dir, results_file_name);
    const auto results_lines = whole_lines(read_whole(results_path), true);
    if (results_lines.empty()) unreadable(results_path, 1, "is missing: no header");
    rows.from_results = true;
    rows.results_bytes = results_lines[0].second;
    // Counts the "ok" rows and thereby indexes `predicted`, since failed files have no timing or
    // detail row. With results a ok, b failed, c ok and predicted a, c, d, it ends at 2 and d is
    // left to run again.
    std::size_t ok = 0;
    for (std::size_t i = 1; i < results_lines.size(); ++i) {
      // whole_lines removed the line break, so it is put back to give the parser one complete row.
      const auto fields = parse_csv(results_lines[i].first + "\n", results_path);
      if (fields.size() != 1 || fields[0].size() < 2) unreadable(results_path, i + 1, "is not a results row");
      const std::string& name = fields[0][0];
      if (fields[0][1] == "ok") {
        // A results row is the file's last: its timing and detail rows must be there.
        if (ok >= predicted.size() || predicted[ok].name != name)
          unreadable(results_path, i + 1, "names " + name + ", which tm.csv and detail.csv do not have in its place");
        rows.files.push_back({name, true, predicted[ok].result_text, predicted[ok].tm_pred});
        ++ok;
      } else {
        rows.files.push_back({name, false, "", 0});
      }
      rows.results_bytes = results_lines[i].second;
    }
    kept_predicted = ok;
  } else {
    for (const auto& p : predicted) rows.files.push_back({p.name, true, p.result_text, p.tm_pred});
  }
  // Index 0 is the header, so index `kept_predicted` is the last row kept; with no finished file
  // only the header remains.
  rows.tm_bytes = tm_lines[kept_predicted].second;
  rows.detail_bytes = detail_lines[kept_predicted].second;
  return rows;
}

// Each cut removes only what lies after the kept rows, so if one fails midway, a new read still
// finds the same finished files.
void cut_reports(const std::string& save_dir, const finished_rows& rows) {
  const auto cut = [&](const char* name, std::uint64_t bytes) {
    const std::string path = path_join(save_dir, name);
    std::error_code ec;
    fs::resize_file(path, bytes, ec);
    if (ec) throw error(fmt::format("cannot cut '{}' back to its finished rows: {}", path, ec.message()));
  };
  cut(tm_file_name, rows.tm_bytes);
  cut(detail_file_name, rows.detail_bytes);
  if (rows.from_results) cut(results_file_name, rows.results_bytes);
}

}  // namespace cls_pred
