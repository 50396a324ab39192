/*
 * Reads results tables and labels files with strict checks, and applies thresholds to rows.
 * results_row_parser turns fields into a verdict_row for both parse_results and results_reader,
 * and repeat_check keeps only a hash for each name. When hashes meet, the names are walked a
 * second time through a names_pass to find the real repeat. Errors have a fixed precedence: when a
 * row is faulty, a repeated name found up to that point is reported instead. Lookups by name work
 * only after finish has sorted the hashes.
 */
#include "cls_pred/evaluation/results_table.h"

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <unordered_set>

#include <fmt/format.h>

#include "cls_pred/common/key_hash.h"
#include "cls_pred/errors.h"

namespace cls_pred {
namespace {

// The parser reaches these columns by fixed positions (0 to 4, then the top pairs from 5), so a
// change here must be carried into header_k and parse.
const std::vector<std::string> leading = {"name", "status", "result", "class", "confidence"};
const std::vector<std::string> trailing = {"pieces", "votes", "time_pred"};

// strtod sets errno only on failure, so it is cleared first. Text left after the number, as in
// "0.5x", and values out of range are rejected, as is an empty field.
double number(const std::string& text, const std::string& source, std::size_t row, const std::string& column) {
  char* end = nullptr;
  errno = 0;
  const double v = std::strtod(text.c_str(), &end);
  if (text.empty() || *end != '\0' || errno == ERANGE)
    throw error(fmt::format("{}, row {}: column {} holds '{}', not a number", source, row, column, text));
  return v;
}

std::size_t header_k(const std::vector<std::string>& header, const std::string& source) {
  const bool timed = !header.empty() && header.back() == "time";
  const std::size_t extra = leading.size() + trailing.size() + (timed ? 1 : 0);
  const auto bad_header = [&] {
    return error(fmt::format("{}: the header is not that of a results table (name,status,result,class,confidence,"
                             "top1_class,top1_prob,...,pieces,votes,time_pred)",
                             source));
  };
  // The size is tested first because the unsigned subtraction would wrap on a short header. A
  // timed header of 15 columns has 9 fixed ones, leaving 6, so k is 3; an odd remainder cannot be
  // class and probability pairs.
  if (header.size() < extra || (header.size() - extra) % 2) throw bad_header();
  const std::size_t k = (header.size() - extra) / 2;
  for (std::size_t i = 0; i < leading.size(); ++i)
    if (header[i] != leading[i]) throw bad_header();
  for (std::size_t i = 0; i < k; ++i)
    if (header[5 + 2 * i] != fmt::format("top{}_class", i + 1) || header[6 + 2 * i] != fmt::format("top{}_prob", i + 1))
      throw bad_header();
  for (std::size_t i = 0; i < trailing.size(); ++i)
    if (header[5 + 2 * k + i] != trailing[i]) throw bad_header();
  return k;
}

}  // namespace

using names_pass = std::function<void(const std::function<bool(const std::string&)>&)>;

/// The rows after the header, checked in file order: a fault of a row is reported unless an
/// earlier name (or its own) repeats one before it, which is then reported, as a check row by row
/// would have found it first.
class results_row_parser {
 public:
  // k_ is computed from the members, not from the moved-from parameters, so header_ and source_
  // must stay declared before it.
  results_row_parser(std::vector<std::string> header, std::string source)
      : header_(std::move(header)), source_(std::move(source)), k_(header_k(header_, source_)) {}
  std::size_t k() const noexcept { return k_; }
  /// The header ends with the time column of a run that takes videos.
  bool timed() const noexcept { return header_.back() == "time"; }

  void parse(const std::vector<std::string>& f, verdict_row& out, const names_pass& names_again) {
    // Must be computed before the name is added: with no names stored yet, the first data row is
    // row 2.
    const std::size_t row = names_.size() + 2;  // the header is row 1
    // Once the count matches the header, which has at least 8 columns, the fixed field indexes
    // below are in range.
    if (f.size() != header_.size())
      fail(names_again, fmt::format("{}, row {}: {} fields where the header has {}", source_, row, f.size(), header_.size()));
    // The name is recorded before the other fields are checked, so that a repeat of this very
    // row's name wins over a fault in its values.
    names_.add(f[0]);
    try {
      out.name = f[0];
      out.status = f[1];
      out.verdict.reset();
      out.top.clear();
      if (!out.ok() && out.status.rfind("failed", 0) != 0)
        throw error(fmt::format("{}, row {}: status '{}' is neither ok nor failed", source_, row, out.status));
      // An empty class in an ok row means a "None" verdict. Failed rows carry neither a verdict
      // nor a top list, whatever their fields hold.
      if (out.ok() && !f[3].empty()) out.verdict = scored_class{f[3], number(f[4], source_, row, "confidence")};
      for (std::size_t i = 0; out.ok() && i < k_; ++i) {
        const std::string& c = f[5 + 2 * i];
        // The first empty class ends the list, so top can be shorter than k_.
        if (c.empty()) break;
        out.top.emplace_back(c, number(f[6 + 2 * i], source_, row, header_[6 + 2 * i]));
      }
      out.time.reset();
      if (timed() && !f.back().empty()) out.time = number(f.back(), source_, row, "time");
    } catch (const error& e) {
      fail(names_again, e.what());
    }
  }

  /// Throws for the first repeated name, if any; then `has_name` answers.
  void finish(const names_pass& names_again) {
    // Positions count from 0 at the first data row, hence the 2 added to get the row in the file.
    if (const auto repeat = names_.first_repeat(names_again))
      throw error(fmt::format("{}, row {}: '{}' has a second row", source_, repeat->first + 2, repeat->second));
  }
  std::size_t rows() const noexcept { return names_.size(); }
  bool has_name(const std::string& name) const { return names_.holds(name); }
  void reserve(std::size_t rows) { names_.reserve(rows); }

 private:
  // finish throws if a name repeats; only when it returns is the fault of the row itself thrown.
  [[noreturn]] void fail(const names_pass& names_again, const std::string& message) {
    finish(names_again);
    throw error(message);
  }
  std::vector<std::string> header_;
  std::string source_;
  std::size_t k_;
  repeat_check names_;
};

namespace {

/// The first field of every row after the header of the CSV file at `path`, in order.
names_pass first_fields(std::string path, std::size_t column = 0) {
  // Every pass opens the file anew, so the position of a reader in the middle of the same file is
  // not disturbed. A row too short for the column is visited as an empty name, which keeps the
  // positions in step.
  return [path = std::move(path), column](const std::function<bool(const std::string&)>& visit) {
    std::ifstream in = open_csv(path);
    csv_reader csv(in, path);
    std::vector<std::string> fields;
    if (!csv.next(fields)) return;
    while (csv.next(fields))
      if (!visit(column < fields.size() ? fields[column] : std::string())) return;
  };
}

}  // namespace

void repeat_check::add(const std::string& name) { hashes_.push_back(key_hash(name)); }

std::optional<std::pair<std::size_t, std::string>> repeat_check::first_repeat(const names_pass& names_again) {
  // Sorting brings equal hashes together but loses the rows' order, which is why positions must
  // come from a second pass over the names.
  std::sort(hashes_.begin(), hashes_.end());
  std::vector<std::uint64_t> meeting;
  // Each shared hash is stored once, in ascending order, as the binary search below requires.
  for (std::size_t i = 1; i < hashes_.size(); ++i)
    if (hashes_[i] == hashes_[i - 1] && (meeting.empty() || meeting.back() != hashes_[i])) meeting.push_back(hashes_[i]);
  if (meeting.empty()) return std::nullopt;
  // Only the names of meeting hashes are held, to tell a repeat from two names of one hash.
  std::unordered_set<std::string> seen;
  std::optional<std::pair<std::size_t, std::string>> found;
  std::size_t index = 0;
  const std::size_t count = hashes_.size();
  names_again([&](const std::string& name) {
    // Stops after as many names as were added, so rows beyond a faulty one are not considered.
    if (index >= count) return false;
    // For the names a, b, a only a's hash is shared; the second a fails to insert at index 2,
    // which the caller reports as row 4.
    if (std::binary_search(meeting.begin(), meeting.end(), key_hash(name)) && !seen.insert(name).second) {
      found.emplace(index, name);
      return false;
    }
    ++index;
    return true;
  });
  return found;
}

// The hashes must already be sorted, which first_repeat does.
bool repeat_check::holds(const std::string& name) const {
  return std::binary_search(hashes_.begin(), hashes_.end(), key_hash(name));
}

results_table parse_results(const csv_rows& rows, const std::string& source) {
  if (rows.empty()) throw error(source + ": empty, not a results table (no header row)");
  results_row_parser parser(rows[0], source);
  const names_pass names_again = [&](const std::function<bool(const std::string&)>& visit) {
    for (std::size_t r = 1; r < rows.size(); ++r)
      if (!visit(rows[r].empty() ? std::string() : rows[r][0])) return;
  };
  results_table t;
  t.k = parser.k();
  t.timed = parser.timed();
  for (std::size_t r = 1; r < rows.size(); ++r) {
    verdict_row out;
    parser.parse(rows[r], out, names_again);
    t.rows.push_back(std::move(out));
  }
  parser.finish(names_again);
  return t;
}

results_table read_results(const std::string& path) {
  results_reader reader(path);
  results_table t;
  t.k = reader.k();
  t.timed = reader.timed();
  for (verdict_row row; reader.next(row);) t.rows.push_back(row);
  return t;
}

// The header is consumed and checked here, so a wrong file is refused before any row is asked for.
results_reader::results_reader(const std::string& path) : path_(path), in_(open_csv(path)), csv_(in_, path) {
  std::vector<std::string> header;
  if (!csv_.next(header)) throw error(path + ": empty, not a results table (no header row)");
  parser_ = std::make_unique<results_row_parser>(std::move(header), path_);
  k_ = parser_->k();
  timed_ = parser_->timed();
  bound_ = csv_row_bound(path);
  parser_->reserve(bound_);
  names_again_ = first_fields(path_);
}

// Defined here, where results_row_parser is a complete type, because destroying parser_ needs its
// definition.
results_reader::~results_reader() = default;

bool results_reader::next(verdict_row& row) {
  if (done_) return false;
  const names_pass& names_again = names_again_;
  if (!csv_.next(fields_)) {
    // A failed read also ends the rows, so it is told apart from a true end of file before the
    // table is accepted.
    if (in_.bad()) throw error("cannot read the CSV file '" + path_ + "'");
    // Set before finish, so that later calls return false even if finish throws for a repeated
    // name.
    done_ = true;
    parser_->finish(names_again);
    return false;
  }
  try {
    parser_->parse(fields_, row, names_again);
  } catch (const error&) {
    // A fault of the CSV itself anywhere in the file is reported first, as a reader of the whole file does.
    while (csv_.next(fields_)) {
    }
    throw;
  }
  return true;
}

std::size_t results_reader::rows() const noexcept { return parser_->rows(); }
bool results_reader::has_name(const std::string& name) const { return parser_->has_name(name); }

// The first top class is preferred over the stored verdict, which may be absent because the run's
// own thresholds withdrew it. This lets other thresholds bring a verdict back.
std::optional<scored_class> unfiltered_verdict(const verdict_row& row) {
  if (!row.ok()) return std::nullopt;
  if (!row.top.empty()) return row.top.front();
  return row.verdict;
}

void apply_thresholds(verdict_row& row, const threshold_map& thresholds) {
  auto v = unfiltered_verdict(row);
  if (v) {
    const auto t = thresholds.find(v->first);
    // A class without a threshold gets no verdict. A score equal to the threshold passes, so 0.70
    // meets 0.70 and 0.69 does not; the negated comparison also drops a NaN score.
    if (t == thresholds.end() || !(v->second >= t->second)) v.reset();
  }
  row.verdict = v;
}

results_table apply_thresholds(results_table table, const threshold_map& thresholds) {
  for (auto& row : table.rows) apply_thresholds(row, thresholds);
  return table;
}

void for_each_label(const std::string& path, const std::function<void(const std::string&, const std::string&)>& take) {
  std::ifstream in = open_csv(path);
  csv_reader csv(in, path);
  std::vector<std::string> f;
  if (!csv.next(f)) throw error("labels file '" + path + "' is empty; expected a header 'file,label' and a row per image");
  std::optional<std::size_t> file_col, label_col;
  // The two columns may stand anywhere among others; if a name occurs twice in the header, the
  // first one counts.
  for (std::size_t i = 0; i < f.size(); ++i) {
    if (f[i] == "file" && !file_col) file_col = i;
    if (f[i] == "label" && !label_col) label_col = i;
  }
  if (!file_col || !label_col)
    throw error("labels file '" + path + "': the header row must name the columns 'file' and 'label'");
  repeat_check files;
  files.reserve(csv_row_bound(path));
  // A repeat before a faulty row is what a check row by row reports first.
  const auto throw_first_repeat = [&] {
    if (const auto repeat = files.first_repeat(first_fields(path, *file_col)))
      throw error(fmt::format("labels file '{}', row {}: '{}' is labelled a second time", path, repeat->first + 2,
                              repeat->second));
  };
  while (csv.next(f)) {
    if (f.size() <= std::max(*file_col, *label_col)) {
      // The row number and field count are saved first, because reading on to the end overwrites
      // f.
      const std::size_t row = files.size() + 2, fields = f.size();
      while (csv.next(f)) {  // a fault of the CSV itself is reported first
      }
      throw_first_repeat();
      throw error(fmt::format("labels file '{}', row {}: {} fields, too few for the file and the label", path, row,
                              fields));
    }
    files.add(f[*file_col]);
    // take receives rows before the repeat check has run, so a caller must discard what it
    // collected if this function throws.
    take(f[*file_col], f[*label_col]);
  }
  if (in.bad()) throw error("cannot read the CSV file '" + path + "'");
  throw_first_repeat();
}

std::vector<std::pair<std::string, std::string>> read_labels_csv(const std::string& path) {
  std::vector<std::pair<std::string, std::string>> labels;
  for_each_label(path, [&](const std::string& file, const std::string& label) { labels.emplace_back(file, label); });
  return labels;
}

}  // namespace cls_pred
