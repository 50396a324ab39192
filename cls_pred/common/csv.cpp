/*
 * Writes fields as CSV and reads them back with a character-level state machine. The reading
 * functions drive a csv_reader, whose next() builds one row per call from peek() and take(). Those
 * two first serve any bytes the constructor read too far, then the stream buffer itself. The
 * reader keeps a reference to that buffer, so the stream must outlive it.
 */
#include "cls_pred/common/csv.h"

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <sstream>

#include <fmt/format.h>

#include "cls_pred/errors.h"

namespace cls_pred {

std::string csv_field(const std::string& text) {
  const auto blank = [](char c) { return c == ' ' || c == '\t'; };
  // Line ends and commas would split the field when read back, and a quote would be refused or
  // misread. So a"b is written as "a""b", while plain text passes unchanged.
  const bool quote = text.find_first_of(",\"\r\n") != std::string::npos ||
                     (!text.empty() && (blank(text.front()) || blank(text.back())));
  if (!quote) return text;
  std::string out = "\"";
  for (const char c : text) {
    if (c == '"') out += '"';
    out += c;
  }
  return out += '"';
}

std::string csv_line(const std::vector<std::string>& fields) {
  if (fields.size() == 1 && fields[0].empty()) return "\"\"\n";
  std::string line;
  for (std::size_t i = 0; i < fields.size(); ++i) {
    if (i) line += ',';
    line += csv_field(fields[i]);
  }
  return line += '\n';
}

csv_reader::csv_reader(std::istream& in, std::string source) : in_(*in.rdbuf()), source_(std::move(source)) {
  // A UTF-8 byte order mark at the start is dropped; anything else that starts like one is text.
  static const char bom[] = "\xef\xbb\xbf";
  if (in_.sgetc() == static_cast<unsigned char>(bom[0])) {
    // Bytes that match the mark are consumed one by one. If the match breaks off after one or two,
    // they are kept in pending_ so that peek() and take() still deliver them as text.
    std::string start;
    while (start.size() < 3 && in_.sgetc() == static_cast<unsigned char>(bom[start.size()])) start += static_cast<char>(in_.sbumpc());
    if (start.size() < 3) pending_ = start;
  }
}

int csv_reader::peek() {
  if (at_ < pending_.size()) return static_cast<unsigned char>(pending_[at_]);
  return in_.sgetc();
}

int csv_reader::take() {
  if (at_ < pending_.size()) return static_cast<unsigned char>(pending_[at_++]);
  return in_.sbumpc();
}

bool csv_reader::next(std::vector<std::string>& row) {
  constexpr int end = std::char_traits<char>::eof();
  row.clear();
  std::string field;
  bool row_has_text = false;  // a line holding nothing at all is blank, not a row of one empty field
  const auto fail = [&](std::size_t at, const std::string& what) {
    throw error(fmt::format("{}, line {}: {}", source_, at, what));
  };
  for (;;) {
    const int c = peek();
    if (c == end) {
      // Text without a final line end still gives its last row; after a final line end there is
      // none left.
      if (!row_has_text) return false;
      row.push_back(std::move(field));
      return true;
    }
    if (c == '\n' || c == '\r') {  // "\n", "\r\n" or a lone "\r"
      take();
      if (c == '\r' && peek() == '\n') take();
      ++line_;
      if (!row_has_text) continue;
      row.push_back(std::move(field));
      return true;
    }
    // Set before the character is examined, so a line holding only "" is a row of one empty field
    // and a lone comma gives two.
    row_has_text = true;
    if (c == ',') {
      take();
      row.push_back(std::move(field));
      field.clear();
    } else if (c == '"') {
      if (!field.empty()) fail(line_, "a quote inside an unquoted field (quote the whole field and double the quote)");
      // Remembered because the field may run over many lines, and the error should point to where
      // it began.
      const std::size_t opened = line_;
      take();
      for (;;) {
        const int q = take();
        if (q == end) fail(opened, "a quoted field is not closed before the end of the file");
        if (q == '"') {
          if (peek() == '"') {
            take();
            field += '"';
            continue;
          }
          break;
        }
        // Only "\n" counts here, so a "\r\n" inside quotes advances the line number once.
        if (q == '\n') ++line_;
        field += static_cast<char>(q);
      }
      const int after = peek();
      // Only a separator, a line end or the end of the input may follow, so the outer loop never
      // appends to a closed field.
      if (after != end && after != ',' && after != '\n' && after != '\r') fail(line_, "text after the closing quote of a field");
    } else {
      take();
      field += static_cast<char>(c);
    }
  }
}

csv_rows parse_csv(const std::string& text, const std::string& source) {
  std::istringstream in(text);
  csv_reader reader(in, source);
  csv_rows rows;
  for (std::vector<std::string> row; reader.next(row);) rows.push_back(row);
  return rows;
}

std::ifstream open_csv(const std::string& path) {
  std::error_code ec;
  if (std::filesystem::is_directory(path, ec)) throw error("cannot read the CSV file '" + path + "': it is a folder");
  std::ifstream in(path, std::ios::binary);
  if (!in) throw error("cannot read the CSV file '" + path + "'");
  return in;
}

std::size_t csv_row_bound(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  // Starts at one because the last line may lack an end: "a\nb" has one "\n" and two rows.
  std::size_t lines = 1;
  char buffer[1 << 16];
  // The last read usually comes up short and fails, yet gcount() still tells how many bytes it
  // delivered.
  while (in.read(buffer, sizeof buffer) || in.gcount() > 0) {
    lines += static_cast<std::size_t>(std::count(buffer, buffer + in.gcount(), '\n'));
    if (!in) break;
  }
  return lines;
}

csv_rows read_csv(const std::string& path) {
  std::ifstream in = open_csv(path);
  csv_reader reader(in, path);
  csv_rows rows;
  for (std::vector<std::string> row; reader.next(row);) rows.push_back(row);
  if (in.bad()) throw error("cannot read the CSV file '" + path + "'");
  return rows;
}

}  // namespace cls_pred
