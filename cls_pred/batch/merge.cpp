#include "cls_pred/batch/merge.h"

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <map>
#include <set>
#include <system_error>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "cls_pred/batch/report_files.h"
#include "cls_pred/batch/results_rows.h"
#include "cls_pred/batch/run_stats.h"
#include "cls_pred/common/csv.h"
#include "cls_pred/common/host.h"
#include "cls_pred/common/paths.h"
#include "cls_pred/errors.h"

namespace cls_pred {
namespace {

namespace fs = std::filesystem;

constexpr const char* image_folders[] = {"images_pred", "images_mark"};

/// Lines of a text file; nullopt when it cannot be opened.
std::optional<std::vector<std::string>> read_lines(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::nullopt;
  std::vector<std::string> lines;
  for (std::string line; std::getline(in, line);) lines.push_back(std::move(line));
  return lines;
}

struct merged_row {
  std::string name, tm_row, detail_row;
  double tm_pred;
};

/// One shard's rows and detail header, or the reason it cannot be merged.
struct shard_reports {
  std::string detail_header;
  std::vector<merged_row> rows;
  /// results.csv: header and rows (failed files included); no header when the shard has none.
  std::optional<std::vector<std::string>> results_header;
  csv_rows results_rows;
  std::string problem;
};

/// The shard's results.csv, if it has one; a row of the wrong width or a name of another shard
/// is a problem.
void read_shard_results(const std::string& dir, const shard& s, shard_reports& r) {
  const std::string path = path_join(dir, results_file_name);
  std::error_code ec;
  if (!fs::exists(path, ec)) return;
  csv_rows rows;
  try {
    rows = read_csv(path);
  } catch (const error& e) {
    r.problem = e.what();
    return;
  }
  if (rows.empty()) {
    r.problem = "results.csv is empty";
    return;
  }
  r.results_header = rows[0];
  for (std::size_t k = 1; k < rows.size(); ++k) {
    if (rows[k].size() != rows[0].size()) {
      r.problem = fmt::format("row {} of results.csv has {} fields, its header {}", k + 1, rows[k].size(),
                              rows[0].size());
      return;
    }
    if (shard_of_name(rows[k][0], s.count) != s.index) {
      r.problem = fmt::format("its results.csv holds '{}', which belongs to shard {} of {}", rows[k][0],
                              shard_of_name(rows[k][0], s.count), s.count);
      return;
    }
    r.results_rows.push_back(std::move(rows[k]));
  }
}

shard_reports read_shard(const std::string& dir, const shard& s) {
  shard_reports r;
  const auto summary = read_lines(path_join(dir, summary_file_name));
  if (!summary || !summary_complete(*summary)) {
    r.problem = "its run did not complete (no finished summary.txt)";
    return r;
  }
  const auto tm = read_lines(path_join(dir, tm_file_name));
  const auto detail = read_lines(path_join(dir, detail_file_name));
  if (!tm || !detail || tm->empty() || detail->empty()) {
    r.problem = "tm.csv or detail.csv is missing or empty";
    return r;
  }
  if ((*tm)[0] != tm_header()) {
    r.problem = "tm.csv does not start with the header '" + tm_header() + "'";
    return r;
  }
  if (tm->size() != detail->size()) {
    r.problem = fmt::format("tm.csv has {} rows but detail.csv has {}", tm->size() - 1, detail->size() - 1);
    return r;
  }
  r.detail_header = (*detail)[0];
  for (std::size_t k = 1; k < tm->size(); ++k) {
    const auto parsed = tm_row_name_and_pred((*tm)[k]);
    if (!parsed) {
      r.problem = fmt::format("line {} of tm.csv is not a timing row: '{}'", k + 1, (*tm)[k]);
      return r;
    }
    const std::string& name = parsed->first;
    // Both tables get one row per predicted file in the same order; a mismatch means tampering.
    if ((*detail)[k].rfind(name + " ", 0) != 0) {
      r.problem = fmt::format("line {} of detail.csv is not the row of '{}' that tm.csv has there", k + 1, name);
      return r;
    }
    if (shard_of_name(name, s.count) != s.index) {
      r.problem = fmt::format("it holds '{}', which belongs to shard {} of {}", name, shard_of_name(name, s.count),
                              s.count);
      return r;
    }
    r.rows.push_back({name, (*tm)[k], (*detail)[k], parsed->second});
  }
  read_shard_results(dir, s, r);
  return r;
}

/// Hard link, else copy; an older file of that name is replaced.
void place_image(const fs::path& from, const fs::path& to) {
  std::error_code ec;
  fs::remove(to, ec);
  if (ec) throw error("cannot replace '" + to.string() + "': " + ec.message());
  fs::create_hard_link(from, to, ec);
  if (!ec) return;
  fs::copy_file(from, to, fs::copy_options::overwrite_existing, ec);
  if (ec) throw error("cannot copy '" + from.string() + "' to '" + to.string() + "': " + ec.message());
}

std::size_t place_images(const std::string& shard_dir, const std::string& result_dir) {
  std::size_t placed = 0;
  for (const char* folder : image_folders) {
    const fs::path from = path_join(shard_dir, folder);
    std::error_code ec;
    if (!fs::is_directory(from, ec)) continue;
    const std::string to = path_join(result_dir, folder);
    ensure_dir(to);
    std::vector<fs::path> files;  // relative to `from`: a run over nested folders keeps them
    for (fs::recursive_directory_iterator it(from, ec); !ec && it != fs::recursive_directory_iterator(); it.increment(ec))
      if (it->is_regular_file()) files.push_back(it->path().lexically_relative(from));
    if (ec) throw error("cannot list '" + from.string() + "': " + ec.message());
    for (const auto& f : files) {
      if (f.has_parent_path()) ensure_dir((fs::path(to) / f.parent_path()).string());
      place_image(from / f, fs::path(to) / f);
    }
    placed += files.size();
  }
  return placed;
}

/// The shard counts of the folders in `result_dir`: N -> indices present. Throws unless there
/// are shard folders, all of one N.
std::pair<std::int64_t, std::set<std::int64_t>> shard_folders(const std::string& result_dir) {
  std::map<std::int64_t, std::set<std::int64_t>> by_count;
  std::error_code ec;
  for (fs::directory_iterator it(result_dir, ec); !ec && it != fs::directory_iterator(); it.increment(ec))
    if (const auto s = parse_shard_folder_name(it->path().filename().string()); s && it->is_directory())
      by_count[s->count].insert(s->index);
  if (ec) throw error("cannot list the result directory '" + result_dir + "': " + ec.message());
  if (by_count.empty())
    throw error("no shard folders (shard-IIII-of-NNNN) in '" + result_dir + "'; run the shards first (--shard I/N)");
  if (by_count.size() > 1) {
    std::vector<std::string> counts;
    for (const auto& [n, indices] : by_count) counts.push_back(fmt::format("{} ({} folders)", n, indices.size()));
    throw error(fmt::format("the shard folders in '{}' come from runs of different shard counts: {}; remove the "
                            "folders of the runs you do not want merged",
                            result_dir, fmt::join(counts, ", ")));
  }
  return *by_count.begin();
}

/// What the complete shards hold together, and which shards were merged or left out.
struct merged_shards {
  merge_result result;
  std::optional<std::string> detail_header;
  std::vector<merged_row> rows;
  std::optional<std::optional<std::vector<std::string>>> results_header;  // unset until the first shard
  csv_rows results_rows;
};

/// Collects every complete shard's rows; a shard of another model or other settings than the
/// ones before it stops the merge.
merged_shards collect_shards(const std::string& result_dir) {
  merged_shards m;
  const auto [count, present] = shard_folders(result_dir);
  m.result.count = count;
  for (std::int64_t i = 0; i < count; ++i) {
    const shard s{i, count};
    const std::string folder = shard_folder_name(s);
    if (!present.count(i)) {
      m.result.left_out.push_back(folder + ": missing");
      continue;
    }
    shard_reports r = read_shard(path_join(result_dir, folder), s);
    if (!r.problem.empty()) {
      m.result.left_out.push_back(folder + ": " + r.problem);
      continue;
    }
    if (m.detail_header && *m.detail_header != r.detail_header)
      throw error(fmt::format("{} has the detail.csv header '{}' but the shards before it have '{}'; shards of "
                              "different models cannot be merged",
                              folder, r.detail_header, *m.detail_header));
    m.detail_header = r.detail_header;
    if (m.results_header && *m.results_header != r.results_header)
      throw error(fmt::format("{} {} but the shards before it {}; re-run the shards with the same settings",
                              folder, r.results_header ? "has a results.csv of another header" : "has no results.csv",
                              *m.results_header ? "have one" : "have none"));
    m.results_header = r.results_header;
    m.result.merged.push_back(i);
    for (auto& row : r.rows) m.rows.push_back(std::move(row));
    for (auto& row : r.results_rows) m.results_rows.push_back(std::move(row));
  }
  return m;
}

/// Refuses a merge that leaves shards out (unless allowed) or has nothing to merge, and a name
/// with rows in two shards; puts the rows in the order of a run over sorted names.
void check_shards(merged_shards& m, const std::string& result_dir, const merge_options& options) {
  const merge_result& result = m.result;
  if (!result.left_out.empty() && !options.allow_partial)
    throw error(fmt::format("cannot merge {} of {} shards in '{}': {}; merge the others with --allow-partial "
                            "(allow_partial), or re-run those shards",
                            result.left_out.size(), result.count, result_dir, fmt::join(result.left_out, "; ")));
  if (result.merged.empty())
    throw error(fmt::format("no complete shard to merge in '{}': {}", result_dir, fmt::join(result.left_out, "; ")));

  log_info("Merging {} of {} shards in {}", result.merged.size(), result.count, result_dir);
  for (const auto& line : result.left_out) log_error("Left out {}", line);

  // Names are unique across shards, so no ties.
  auto& rows = m.rows;
  std::sort(rows.begin(), rows.end(), [](const merged_row& a, const merged_row& b) { return a.name < b.name; });
  for (std::size_t k = 1; k < rows.size(); ++k)
    if (rows[k].name == rows[k - 1].name)
      throw error("'" + rows[k].name + "' has rows in two shard folders of '" + result_dir + "'");
  auto& results_rows = m.results_rows;
  std::sort(results_rows.begin(), results_rows.end(),
            [](const std::vector<std::string>& a, const std::vector<std::string>& b) { return a[0] < b[0]; });
  for (std::size_t k = 1; k < results_rows.size(); ++k)
    if (results_rows[k][0] == results_rows[k - 1][0])
      throw error("'" + results_rows[k][0] + "' has rows in the results.csv of two shard folders of '" + result_dir + "'");
}

/// The images, then the reports: a finished summary.txt in the result directory means the
/// merge went through.
void write_merged(merged_shards& m, const std::string& result_dir, const merge_options& options) {
  merge_result& result = m.result;
  for (const auto i : result.merged)
    result.images += place_images(path_join(result_dir, shard_folder_name({i, result.count})), result_dir);

  run_stats stats;
  for (const auto& row : m.rows) stats.add(row.tm_pred);
  report_files reports(result_dir, detail_header_classes(*m.detail_header), *m.results_header);
  for (const auto& row : m.rows) {
    reports.add_tm_row(row.tm_row);
    reports.add_detail_row(row.detail_row);
  }
  for (const auto& row : m.results_rows) reports.add_results_row(row);
  std::vector<std::string> lines = summary_lines(stats.summary());
  lines.insert(lines.end(), options.summary_text_lines.begin(), options.summary_text_lines.end());
  for (const auto& line : lines) {
    reports.add_summary_line(line);
    log_info("{}", line);
  }
  reports.close();
  result.rows = m.rows.size();
}

}  // namespace

merge_result merge_shards(const std::string& result_dir, const merge_options& options) {
  merged_shards m = collect_shards(result_dir);
  check_shards(m, result_dir, options);
  write_merged(m, result_dir, options);
  return m.result;
}

}  // namespace cls_pred
