#include "cls_pred/batch/report_files.h"

#include <unistd.h>

#include <cerrno>
#include <cstring>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "cls_pred/errors.h"
#include "cls_pred/output/save_dir.h"

namespace cls_pred {
namespace {

std::string reason() { return errno ? std::strerror(errno) : "unknown error"; }

}  // namespace

std::string tm_header() { return "name total read save pred init resize detect filter"; }

std::string detail_header(const std::vector<std::string>& classes) {
  return "name result " + fmt::format("{}", fmt::join(classes, " "));
}

std::string tm_row(const std::string& name, double tm, double tm_imread, double tm_save,
                   const std::array<double, 5>& r) {
  return fmt::format("{} {:.3f} {:.3f} {:.3f} {:.3f} {:.3f} {:.3f} {:.3f} {:.3f}", name, tm, tm_imread, tm_save, r[0],
                     r[1], r[2], r[3], r[4]);
}

std::string detail_row(const std::string& name, const std::string& result_text,
                       const std::vector<std::string>& classes, const det_dict& marks) {
  std::vector<std::string> det_stat;
  det_stat.reserve(classes.size());
  for (const auto& c : classes) {
    const auto v = marks.find(c);
    det_stat.push_back(v ? fmt::format("{:.4f}", static_cast<double>(*v)) : "0");
  }
  return fmt::format("{} {} {}", name, result_text, fmt::join(det_stat, " "));
}

std::vector<std::string> summary_lines(const run_summary& s) {
  const std::string rule(42, '~');
  return {"",
          rule,
          fmt::format("Time Avg: {:.3f}s", s.tm_avg),
          fmt::format("Time Max: {:.3f}s  +{:.3f}s", s.tm_pred_max, s.tm_max_delta),
          fmt::format("Time Min: {:.3f}s  -{:.3f}s", s.tm_pred_min, s.tm_min_delta),
          rule,
          ""};
}

void report_files::file::open() {
  errno = 0;
  handle.reset(std::fopen(path.c_str(), "w"));
  if (!handle) throw error(fmt::format("cannot create report file '{}': {}", path, reason()));
  // Unbuffered: a failed write leaves nothing behind in a buffer that a later close could add.
  std::setvbuf(handle.get(), nullptr, _IONBF, 0);
}

void report_files::file::write_line(const std::string& line) {
  if (!handle) throw error(fmt::format("report file '{}' is not open", path));
  const std::string text = line + '\n';
  const long before = std::ftell(handle.get());
  errno = 0;
  if (std::fwrite(text.data(), 1, text.size(), handle.get()) != text.size()) {
    const std::string why = reason();
    // A full disk can take part of the line; a cut row would read as a complete one, so it goes.
    if (before >= 0 && ::ftruncate(::fileno(handle.get()), before) == 0) std::fseek(handle.get(), before, SEEK_SET);
    throw error(fmt::format("cannot write report file '{}': {}", path, why));
  }
}

void report_files::file::close() {
  if (!handle) return;
  errno = 0;
  const int rc = std::fclose(handle.release());
  if (rc != 0) throw error(fmt::format("cannot close report file '{}': {}", path, reason()));
}

report_files::report_files(const std::string& save_dir, const std::vector<std::string>& classes) {
  summary_.path = path_join(save_dir, summary_file_name);
  tm_.path = path_join(save_dir, tm_file_name);
  detail_.path = path_join(save_dir, detail_file_name);
  summary_.open();
  tm_.open();
  tm_.write_line(tm_header());
  detail_.open();
  detail_.write_line(detail_header(classes));
}

report_files::~report_files() {
  // Each line is flushed already; what is left is releasing the handles.
  summary_.handle.reset();
  detail_.handle.reset();
  tm_.handle.reset();
}

void report_files::add_tm_row(const std::string& row) { tm_.write_line(row); }
void report_files::add_detail_row(const std::string& row) { detail_.write_line(row); }
void report_files::add_summary_line(const std::string& line) { summary_.write_line(line); }

void report_files::close() {
  summary_.close();
  detail_.close();
  tm_.close();
}

}  // namespace cls_pred
