#pragma once
/// CSV as RFC 4180 has it: fields quoted where needed, doubled quotes inside quotes. Lines are
/// written with "\n"; the reader takes "\n", "\r\n" and a last line without an end.
#include <fstream>
#include <istream>
#include <string>
#include <vector>

namespace cls_pred {

/// `text` as one CSV field: as it stands, or in double quotes (inner quotes doubled) when it holds
/// a comma, a quote, a CR or LF, or starts or ends with a space or tab (which readers may trim).
std::string csv_field(const std::string& text);

/// The fields as one CSV line, ended with "\n". A line of a single empty field is written `""`
/// so that it does not read back as a blank line.
std::string csv_line(const std::vector<std::string>& fields);

using csv_rows = std::vector<std::vector<std::string>>;

/// The rows of CSV `text`; `source` names it in errors ("<source>, line N: ..."). Blank lines are
/// skipped and a UTF-8 byte order mark at the start is dropped. An unterminated quoted field,
/// text after a closing quote or a quote inside an unquoted field is an error.
csv_rows parse_csv(const std::string& text, const std::string& source);

/// The rows of the CSV file at `path`; a file that cannot be read is an error naming it.
csv_rows read_csv(const std::string& path);

/// The CSV file at `path` opened for a csv_reader; a folder or a file that cannot be read is an
/// error naming it.
std::ifstream open_csv(const std::string& path);

/// Lines of the file at `path` (its line ends, plus one): at least its rows, to reserve for them.
std::size_t csv_row_bound(const std::string& path);

/// CSV read one row at a time, with parse_csv's rules and errors, so that a file of any size is
/// read in the memory of one row.
class csv_reader {
 public:
  csv_reader(std::istream& in, std::string source);
  /// The next row into `row`; false at the end.
  bool next(std::vector<std::string>& row);
  /// The line the reader is at: the last row's last line, or the one after it.
  std::size_t line() const noexcept { return line_; }

 private:
  int peek();
  int take();
  std::streambuf& in_;
  std::string source_;
  std::string pending_;  // bytes read while looking for a byte order mark that was not one
  std::size_t at_ = 0;
  std::size_t line_ = 1;
};

}  // namespace cls_pred
