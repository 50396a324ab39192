#pragma once
/// CSV as RFC 4180 has it: fields quoted where needed, doubled quotes inside quotes. Lines are
/// written with "\n"; the reader takes "\n", "\r\n" and a last line without an end.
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

}  // namespace cls_pred
