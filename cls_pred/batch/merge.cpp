#include "cls_pred/batch/merge.h"

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <map>
#include <queue>
#include <set>
#include <system_error>

#include <sys/resource.h>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "cls_pred/batch/report_files.h"
#include "cls_pred/batch/results_rows.h"
#include "cls_pred/batch/run_record.h"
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

/// Lines of a text file as read_lines counts them; nullopt when it cannot be opened.
std::optional<std::size_t> count_lines(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::nullopt;
  std::size_t lines = 0;
  for (std::string line; std::getline(in, line);) ++lines;
  return lines;
}

struct merged_row {
  std::string name, tm_row, detail_row;
  double tm_pred;
};

/// Rows in name order: the smallest name that has two rows, and whether the order held.
struct name_order {
  std::optional<std::string> last, repeat;
  bool sorted = true;
  void add(const std::string& name) {
    if (last && name <= *last) {
      if (name == *last) {
        if (!repeat || name < *repeat) repeat = name;
      } else {
        sorted = false;
      }
    }
    last = name;
  }
};

/// One shard as read through once, holding nothing a row: its headers, row order, or the reason it
/// cannot be merged.
struct shard_reports {
  std::string dir;
  std::string detail_header;
  name_order rows;
  /// results.csv: its header; no header when the shard has none.
  std::optional<std::vector<std::string>> results_header;
  name_order results_rows;
  std::string problem;
  /// The rows of a shard written out of name order (a host's hook reordered them), sorted in memory.
  std::vector<merged_row> held;
  csv_rows held_results;
};

/// The shard's results.csv, if it has one; a row of the wrong width or a name of another shard
/// is a problem.
void read_shard_results(const std::string& dir, const shard& s, shard_reports& r) {
  const std::string path = path_join(dir, results_file_name);
  std::error_code ec;
  if (!fs::exists(path, ec)) return;
  try {
    std::ifstream in = open_csv(path);
    csv_reader csv(in, path);
    std::vector<std::string> header, row;
    if (!csv.next(header)) {
      r.problem = "results.csv is empty";
      return;
    }
    for (std::size_t k = 1; csv.next(row); ++k) {
      if (!r.problem.empty()) continue;  // the whole file is still read: a fault of the CSV comes first
      if (row.size() != header.size()) {
        r.problem = fmt::format("row {} of results.csv has {} fields, its header {}", k + 1, row.size(), header.size());
      } else if (shard_of_name(row[0], s.count) != s.index) {
        r.problem = fmt::format("its results.csv holds '{}', which belongs to shard {} of {}", row[0],
                                shard_of_name(row[0], s.count), s.count);
      } else {
        r.results_rows.add(row[0]);
      }
    }
    if (r.problem.empty()) r.results_header = std::move(header);
  } catch (const error& e) {
    r.problem = e.what();
  }
}

shard_reports read_shard(const std::string& dir, const shard& s) {
  shard_reports r;
  r.dir = dir;
  // The record is completed after the summary is written, so a shard stopped between the two
  // is not complete either.
  try {
    const auto record = read_run_record(dir);
    if (record && !record->completed) {
      r.problem = fmt::format("its run is not complete ({} records no end); finish it with --resume", run_file_name);
      return r;
    }
  } catch (const error& e) {
    r.problem = e.what();
    return r;
  }
  const auto summary = read_lines(path_join(dir, summary_file_name));
  if (!summary || !summary_complete(*summary)) {
    r.problem = "its run did not complete (no finished summary.txt)";
    return r;
  }
  const std::string tm_path = path_join(dir, tm_file_name), detail_path = path_join(dir, detail_file_name);
  const auto tm_lines = count_lines(tm_path), detail_lines = count_lines(detail_path);
  if (!tm_lines || !detail_lines || !*tm_lines || !*detail_lines) {
    r.problem = "tm.csv or detail.csv is missing or empty";
    return r;
  }
  std::ifstream tm(tm_path, std::ios::binary), detail(detail_path, std::ios::binary);
  std::string tm_line, detail_line;
  std::getline(tm, tm_line);
  std::getline(detail, detail_line);
  if (tm_line != tm_header()) {
    r.problem = "tm.csv does not start with the header '" + tm_header() + "'";
    return r;
  }
  if (*tm_lines != *detail_lines) {
    r.problem = fmt::format("tm.csv has {} rows but detail.csv has {}", *tm_lines - 1, *detail_lines - 1);
    return r;
  }
  r.detail_header = detail_line;
  for (std::size_t k = 1; std::getline(tm, tm_line) && std::getline(detail, detail_line); ++k) {
    const auto parsed = tm_row_name_and_pred(tm_line);
    if (!parsed) {
      r.problem = fmt::format("line {} of tm.csv is not a timing row: '{}'", k + 1, tm_line);
      return r;
    }
    const std::string& name = parsed->first;
    // Both tables get one row per predicted file in the same order; a mismatch means tampering.
    if (detail_line.rfind(name + " ", 0) != 0) {
      r.problem = fmt::format("line {} of detail.csv is not the row of '{}' that tm.csv has there", k + 1, name);
      return r;
    }
    if (shard_of_name(name, s.count) != s.index) {
      r.problem = fmt::format("it holds '{}', which belongs to shard {} of {}", name, shard_of_name(name, s.count),
                              s.count);
      return r;
    }
    r.rows.add(name);
  }
  read_shard_results(dir, s, r);
  return r;
}

/// A shard's rows out of name order, read whole and sorted; the smallest repeated name found anew.
void hold_sorted(shard_reports& r) {
  const auto tm = read_lines(path_join(r.dir, tm_file_name)).value_or(std::vector<std::string>{});
  const auto detail = read_lines(path_join(r.dir, detail_file_name)).value_or(std::vector<std::string>{});
  for (std::size_t k = 1; k < tm.size() && k < detail.size(); ++k) {
    const auto parsed = tm_row_name_and_pred(tm[k]);
    if (parsed) r.held.push_back({parsed->first, tm[k], detail[k], parsed->second});
  }
  std::sort(r.held.begin(), r.held.end(), [](const merged_row& a, const merged_row& b) { return a.name < b.name; });
  r.rows = {};
  for (const auto& row : r.held) r.rows.add(row.name);
}

void hold_sorted_results(shard_reports& r) {
  csv_rows rows = read_csv(path_join(r.dir, results_file_name));
  r.held_results.assign(std::make_move_iterator(rows.begin() + 1), std::make_move_iterator(rows.end()));
  std::sort(r.held_results.begin(), r.held_results.end(),
            [](const std::vector<std::string>& a, const std::vector<std::string>& b) { return a[0] < b[0]; });
  r.results_rows = {};
  for (const auto& row : r.held_results) r.results_rows.add(row[0]);
}

/// One shard's table rows in name order: read from its files as they go, or from those held.
class shard_rows {
 public:
  explicit shard_rows(const shard_reports& r) : r_(r) {
    if (!r.held.empty()) return;
    tm_.open(path_join(r.dir, tm_file_name), std::ios::binary);
    detail_.open(path_join(r.dir, detail_file_name), std::ios::binary);
    std::string header;
    std::getline(tm_, header);
    std::getline(detail_, header);
  }
  bool next(merged_row& row) {
    if (!r_.held.empty() || !tm_.is_open()) {
      if (at_ >= r_.held.size()) return false;
      row = r_.held[at_++];
      return true;
    }
    if (!std::getline(tm_, row.tm_row) || !std::getline(detail_, row.detail_row)) return false;
    const auto parsed = tm_row_name_and_pred(row.tm_row);
    if (!parsed) throw error("tm.csv of '" + r_.dir + "' changed while it was merged");
    row.name = parsed->first;
    row.tm_pred = parsed->second;
    return true;
  }

 private:
  const shard_reports& r_;
  std::ifstream tm_, detail_;
  std::size_t at_ = 0;
};

/// One shard's results.csv rows in name order, likewise.
class shard_results {
 public:
  explicit shard_results(const shard_reports& r) : r_(r) {
    if (!r.held_results.empty()) return;
    const std::string path = path_join(r.dir, results_file_name);
    in_ = open_csv(path);
    csv_.emplace(in_, path);
    std::vector<std::string> header;
    csv_->next(header);
  }
  bool next(std::vector<std::string>& row) {
    if (!csv_) {
      if (at_ >= r_.held_results.size()) return false;
      row = r_.held_results[at_++];
      return true;
    }
    return csv_->next(row);
  }

 private:
  const shard_reports& r_;
  std::ifstream in_;
  std::optional<csv_reader> csv_;
  std::size_t at_ = 0;
};

/// Calls `take` with the rows of every source in name order (names are unique across shards, so
/// no ties), holding one row per source.
template <class Source, class Row, class Name, class Take>
void merge_in_order(std::vector<Source>& sources, Name name_of, Take take) {
  std::vector<Row> heads(sources.size());
  using entry = std::pair<std::string, std::size_t>;
  std::priority_queue<entry, std::vector<entry>, std::greater<entry>> next;
  for (std::size_t i = 0; i < sources.size(); ++i)
    if (sources[i].next(heads[i])) next.emplace(name_of(heads[i]), i);
  while (!next.empty()) {
    const std::size_t i = next.top().second;
    next.pop();
    take(heads[i]);
    if (sources[i].next(heads[i])) next.emplace(name_of(heads[i]), i);
  }
}

/// Room for `files` more open files: the soft limit raised towards the hard one when needed.
void allow_open_files(std::size_t files) {
  rlimit limit{};
  if (getrlimit(RLIMIT_NOFILE, &limit) != 0) return;
  const rlim_t wanted = static_cast<rlim_t>(files) + 64;
  if (limit.rlim_cur != RLIM_INFINITY && limit.rlim_cur < wanted) {
    limit.rlim_cur = limit.rlim_max == RLIM_INFINITY ? wanted : std::min(wanted, limit.rlim_max);
    setrlimit(RLIMIT_NOFILE, &limit);
  }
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
    // One file at a time, relative to `from` (a run over nested folders keeps them): the folder
    // of a million images is never held as a list.
    for (fs::recursive_directory_iterator it(from, ec); !ec && it != fs::recursive_directory_iterator(); it.increment(ec)) {
      if (!it->is_regular_file()) continue;
      const fs::path f = it->path().lexically_relative(from);
      if (f.has_parent_path()) ensure_dir((fs::path(to) / f.parent_path()).string());
      place_image(from / f, fs::path(to) / f);
      ++placed;
    }
    if (ec) throw error("cannot list '" + from.string() + "': " + ec.message());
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
  std::vector<shard_reports> shards;  // the complete ones
  std::optional<std::optional<std::vector<std::string>>> results_header;  // unset until the first shard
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
    m.shards.push_back(std::move(r));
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

  // Names are unique across shards, so a name with two rows repeats within a shard; the smallest
  // such name is the one a sort of all rows would meet first.
  std::optional<std::string> repeat, results_repeat;
  for (auto& r : m.shards) {
    if (!r.rows.sorted) hold_sorted(r);
    if (r.results_header && !r.results_rows.sorted) hold_sorted_results(r);
    if (r.rows.repeat && (!repeat || *r.rows.repeat < *repeat)) repeat = r.rows.repeat;
    if (r.results_rows.repeat && (!results_repeat || *r.results_rows.repeat < *results_repeat))
      results_repeat = r.results_rows.repeat;
  }
  if (repeat) throw error("'" + *repeat + "' has rows in two shard folders of '" + result_dir + "'");
  if (results_repeat)
    throw error("'" + *results_repeat + "' has rows in the results.csv of two shard folders of '" + result_dir + "'");
}

/// The images, then the reports: a finished summary.txt in the result directory means the
/// merge went through.
void write_merged(merged_shards& m, const std::string& result_dir, const merge_options& options) {
  merge_result& result = m.result;
  for (const auto i : result.merged)
    result.images += place_images(path_join(result_dir, shard_folder_name({i, result.count})), result_dir);

  report_files reports(result_dir, detail_header_classes(*m.detail_header), *m.results_header);
  allow_open_files(2 * m.shards.size());
  run_stats stats;
  {
    std::vector<shard_rows> sources;
    sources.reserve(m.shards.size());
    for (const auto& r : m.shards) sources.emplace_back(r);
    merge_in_order<shard_rows, merged_row>(sources, [](const merged_row& r) { return r.name; },
                                           [&](const merged_row& row) {
                                             stats.add(row.tm_pred);
                                             reports.add_tm_row(row.tm_row);
                                             reports.add_detail_row(row.detail_row);
                                             ++result.rows;
                                           });
  }
  if (*m.results_header) {
    std::vector<shard_results> sources;
    sources.reserve(m.shards.size());
    for (const auto& r : m.shards) sources.emplace_back(r);
    merge_in_order<shard_results, std::vector<std::string>>(
        sources, [](const std::vector<std::string>& r) { return r[0]; },
        [&](const std::vector<std::string>& row) { reports.add_results_row(row); });
  }
  std::vector<std::string> lines = summary_lines(stats.summary());
  lines.insert(lines.end(), options.summary_text_lines.begin(), options.summary_text_lines.end());
  for (const auto& line : lines) {
    reports.add_summary_line(line);
    log_info("{}", line);
  }
  reports.close();
}

}  // namespace

merge_result merge_shards(const std::string& result_dir, const merge_options& options) {
  merged_shards m = collect_shards(result_dir);
  check_shards(m, result_dir, options);
  write_merged(m, result_dir, options);
  return m.result;
}

}  // namespace cls_pred
