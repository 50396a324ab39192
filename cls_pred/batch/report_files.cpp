/*
 * Formats the lines of a run's reports, parses some of them back, and appends them to files
 * through plain descriptors. Each row is built by a free function as text without a line break,
 * and file::write_line adds the break and writes it out. A file's size counts whole lines, which
 * lets a failed write be undone. The constructor opens the files and writes the headers, rows
 * follow, and close reports late errors that the destructor would drop.
 */
#include "cls_pred/batch/report_files.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <iterator>
#include <optional>
#include <string_view>
#include <system_error>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "cls_pred/batch/results_rows.h"
#include "cls_pred/common/csv.h"
#include "cls_pred/common/paths.h"
#include "cls_pred/errors.h"

namespace cls_pred {
namespace {

// Callers set errno to 0 before the system call, so a leftover value from earlier work is not
// reported as the cause.
std::string reason() { return errno ? std::strerror(errno) : "unknown error"; }

// The summary's fixed block: a blank line, a rule, the three times, a rule, a blank line.
const std::string summary_rule(42, '~');
// The labels are shared by summary_lines and summary_complete, so what is written and what is
// recognised change together.
constexpr const char* avg_label = "Time Avg: ";
constexpr const char* max_label = "Time Max: ";
constexpr const char* min_label = "Time Min: ";
// The numbers of a tm.csv row after its name: total read save pred init resize detect filter.
constexpr int tm_numbers = 8;

}  // namespace

std::string tm_header() { return "name total read save pred init resize detect filter"; }

std::string detail_header(const std::vector<std::string>& classes) {
  return detail_header_start + fmt::format("{}", fmt::join(classes, " "));
}

// "name result cat dog" gives cat and dog. Two spaces in a row give an empty name between them,
// which joining turns back into the same two spaces.
std::vector<std::string> detail_header_classes(const std::string& header) {
  const std::string head = detail_header_start;
  std::vector<std::string> classes;
  if (header.rfind(head, 0) != 0)
    throw error("detail.csv header '" + header + "' does not start with '" + head + "'");
  const std::string rest = header.substr(head.size());
  if (rest.empty()) return classes;
  std::size_t from = 0;
  for (std::size_t at; (at = rest.find(' ', from)) != std::string::npos; from = at + 1)
    classes.push_back(rest.substr(from, at - from));
  classes.push_back(rest.substr(from));
  return classes;
}

std::string tm_row(const std::string& name, double tm, double tm_imread, double tm_save,
                   const std::array<double, 5>& r) {
  return fmt::format("{} {:.3f} {:.3f} {:.3f} {:.3f} {:.3f} {:.3f} {:.3f} {:.3f}", name, tm, tm_imread, tm_save, r[0],
                     r[1], r[2], r[3], r[4]);
}

std::string detail_row(const std::string& name, const std::string& result_text,
                       const std::vector<std::string>& classes, const det_dict& marks) {
  // Into one buffer, every class's value taken by its position first: the marks hold the
  // classes in their order unless a hook or the thresholds changed them. Built on the calling
  // thread for every file, for a thousand classes.
  fmt::memory_buffer out;
  // A value such as " 0.9876" takes seven characters, so eight per class normally avoids growing
  // the buffer.
  out.reserve(name.size() + result_text.size() + 8 * classes.size());
  fmt::format_to(std::back_inserter(out), "{} {}", name, result_text);
  if (classes.empty()) out.push_back(' ');  // the values' place, empty
  const auto& entries = marks.entries();
  for (std::size_t i = 0; i < classes.size(); ++i) {
    // Compares the name at the same position first and searches by name only when that fails, so a
    // reordered or shortened set of marks still gives each class its own value.
    const std::optional<float> v =
        i < entries.size() && entries[i].first == classes[i] ? std::optional<float>(entries[i].second) : marks.find(classes[i]);
    if (v) fmt::format_to(std::back_inserter(out), " {:.4f}", static_cast<double>(*v));
    else out.append(std::string_view(" 0"));
  }
  return fmt::to_string(out);
}

std::optional<std::pair<std::string, double>> tm_row_name_and_pred(const std::string& row) {
  std::size_t end = row.size();
  double values[tm_numbers];
  for (int k = tm_numbers - 1; k >= 0; --k) {
    // With end at 0, end - 1 would wrap around and rfind would search the whole row again.
    const auto space = end == 0 ? std::string::npos : row.rfind(' ', end - 1);
    if (space == std::string::npos) return std::nullopt;
    const std::string field = row.substr(space + 1, end - space - 1);
    char* stop = nullptr;
    errno = 0;
    values[k] = std::strtod(field.c_str(), &stop);
    // An empty field needs its own test: strtod stops at its terminating zero, which looks like a
    // full parse. errno catches numbers out of range.
    if (field.empty() || *stop != '\0' || errno) return std::nullopt;
    end = space;
  }
  return std::make_pair(row.substr(0, end), values[3]);
}

std::vector<std::string> summary_lines(const run_summary& s) {
  return {"",
          summary_rule,
          fmt::format("{}{:.3f}s", avg_label, s.tm_avg),
          fmt::format("{}{:.3f}s  +{:.3f}s", max_label, s.tm_pred_max, s.tm_max_delta),
          fmt::format("{}{:.3f}s  -{:.3f}s", min_label, s.tm_pred_min, s.tm_min_delta),
          summary_rule,
          ""};
}

// Looks at the first seven lines only, since a run may add further lines after the block. The size
// test comes first so that the indexing stays in range.
bool summary_complete(const std::vector<std::string>& lines) {
  return lines.size() >= 7 && lines[0].empty() && lines[1] == summary_rule && lines[2].rfind(avg_label, 0) == 0 &&
         lines[3].rfind(max_label, 0) == 0 && lines[4].rfind(min_label, 0) == 0 && lines[5] == summary_rule &&
         lines[6].empty();
}

// Also covers a report_files constructor that throws halfway: ~report_files does not run then, but
// the members already built are destroyed.
report_files::file::~file() {
  if (fd >= 0) ::close(fd);
}

void report_files::file::open(bool append) {
  errno = 0;
  fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC | (append ? O_APPEND : O_TRUNC), 0666);
  if (fd < 0) throw error(fmt::format("cannot create report file '{}': {}", path, reason()));
  size = 0;
  if (append) {
    const off_t end = ::lseek(fd, 0, SEEK_END);
    if (end < 0) throw error(fmt::format("cannot continue report file '{}': {}", path, reason()));
    // Starts from the existing length, so a failed write in a resumed run is cut back to the end
    // of the earlier rows and not to the start of the file.
    size = static_cast<std::uint64_t>(end);
  }
}

// write may take fewer bytes than asked, so the loop goes on from done until the line is out.
// Suppose size is 100 and a 20-byte line fails after 8 bytes: the file is cut to 100 and the
// offset set back there, as without O_APPEND the next write would otherwise leave a gap.
void report_files::file::write_line(const std::string& text) {
  if (fd < 0) throw error(fmt::format("report file '{}' is not open", path));
  line.assign(text);
  line += '\n';
  std::size_t done = 0;
  while (done < line.size()) {
    errno = 0;
    const ssize_t n = ::write(fd, line.data() + done, line.size() - done);
    if (n > 0) {
      done += static_cast<std::size_t>(n);
    } else if (n < 0 && errno == EINTR) {
      continue;
    } else {
      // The reason is taken before ftruncate and lseek, which may change errno.
      const std::string why = n == 0 ? "nothing written" : reason();
      // A full disk can take part of the line; a cut row would read as a complete one, so it goes.
      if (done > 0 && ::ftruncate(fd, static_cast<off_t>(size)) == 0) ::lseek(fd, static_cast<off_t>(size), SEEK_SET);
      throw error(fmt::format("cannot write report file '{}': {}", path, why));
    }
  }
  // Grows only once the whole line is written, so size stays a valid place to cut back to.
  size += line.size();
}

void report_files::file::close() {
  if (fd < 0) return;
  errno = 0;
  const int rc = ::close(fd);
  // Reset before the error is thrown, so no destructor closes the same descriptor number again.
  fd = -1;
  if (rc != 0) throw error(fmt::format("cannot close report file '{}': {}", path, reason()));
}

report_files::report_files(const std::string& save_dir, const std::vector<std::string>& classes,
                           const std::optional<std::vector<std::string>>& results_header, bool resume) {
  summary_.path = path_join(save_dir, summary_file_name);
  tm_.path = path_join(save_dir, tm_file_name);
  detail_.path = path_join(save_dir, detail_file_name);
  summary_.open();
  tm_.open(resume);
  if (!resume) tm_.write_line(tm_header());
  detail_.open(resume);
  if (!resume) detail_.write_line(detail_header(classes));
  const std::string results_path = path_join(save_dir, results_file_name);
  if (results_header) {
    // The path doubles as the flag has_results reads, so it must be set before the header goes
    // through add_results_row, which would otherwise drop it.
    results_.path = results_path;
    results_.open(resume);
    if (!resume) add_results_row(*results_header);
  } else {
    std::error_code ec;
    // A file that does not exist leaves ec clear, so only a real failure to remove one ends the
    // run.
    std::filesystem::remove(results_path, ec);
    if (ec) throw error(fmt::format("cannot remove the old report file '{}': {}", results_path, ec.message()));
  }
}

// Ignores close errors, as a destructor must not throw. Setting fd to -1 keeps each member's own
// destructor from closing it a second time.
report_files::~report_files() {
  // Each line is on disk already; what is left is releasing the descriptors, in close's order.
  for (file* f : {&summary_, &detail_, &tm_, &results_})
    if (f->fd >= 0) {
      ::close(f->fd);
      f->fd = -1;
    }
}

void report_files::add_tm_row(const std::string& row) { tm_.write_line(row); }
void report_files::add_detail_row(const std::string& row) { detail_.write_line(row); }
void report_files::add_summary_line(const std::string& line) { summary_.write_line(line); }

void report_files::add_results_row(const std::vector<std::string>& fields) {
  if (!has_results()) return;
  std::string line = csv_line(fields);
  line.pop_back();  // write_line adds the line break
  results_.write_line(line);
}

// If one close throws, the files after it stay open until the destructor. A results file that was
// never opened is skipped, its fd being -1.
void report_files::close() {
  summary_.close();
  detail_.close();
  tm_.close();
  results_.close();
}

}  // namespace cls_pred
