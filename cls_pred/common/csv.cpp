#include "cls_pred/common/csv.h"

#include <filesystem>
#include <fstream>
#include <sstream>

#include <fmt/format.h>

#include "cls_pred/errors.h"

namespace cls_pred {

std::string csv_field(const std::string& text) {
  const auto blank = [](char c) { return c == ' ' || c == '\t'; };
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

csv_rows parse_csv(const std::string& text, const std::string& source) {
  csv_rows rows;
  std::vector<std::string> row;
  std::string field;
  std::size_t i = text.rfind("\xef\xbb\xbf", 0) == 0 ? 3 : 0;
  std::size_t line = 1;
  bool row_has_text = false;  // a line holding nothing at all is blank, not a row of one empty field
  const auto fail = [&](std::size_t at, const std::string& what) {
    throw error(fmt::format("{}, line {}: {}", source, at, what));
  };
  const auto end_field = [&] {
    row.push_back(std::move(field));
    field.clear();
  };
  const auto end_row = [&] {
    if (row_has_text) {
      end_field();
      rows.push_back(std::move(row));
    }
    row.clear();
    field.clear();
    row_has_text = false;
  };
  // Consumes a line end at i ("\n", "\r\n" or a lone "\r"); false when there is none.
  const auto line_end = [&]() {
    if (text[i] == '\n' || text[i] == '\r') {
      i += (text[i] == '\r' && i + 1 < text.size() && text[i + 1] == '\n') ? 2 : 1;
      ++line;
      return true;
    }
    return false;
  };
  while (i < text.size()) {
    if (line_end()) {
      end_row();
      continue;
    }
    const char c = text[i];
    row_has_text = true;
    if (c == ',') {
      end_field();
      ++i;
    } else if (c == '"') {
      if (!field.empty()) fail(line, "a quote inside an unquoted field (quote the whole field and double the quote)");
      const std::size_t opened = line;
      for (++i;;) {
        if (i >= text.size()) fail(opened, "a quoted field is not closed before the end of the file");
        if (text[i] == '"') {
          if (i + 1 < text.size() && text[i + 1] == '"') {
            field += '"';
            i += 2;
            continue;
          }
          ++i;
          break;
        }
        if (text[i] == '\n') ++line;
        field += text[i++];
      }
      if (i < text.size() && text[i] != ',' && text[i] != '\n' && text[i] != '\r')
        fail(line, "text after the closing quote of a field");
    } else {
      field += c;
      ++i;
    }
  }
  end_row();
  return rows;
}

csv_rows read_csv(const std::string& path) {
  std::error_code ec;
  if (std::filesystem::is_directory(path, ec)) throw error("cannot read the CSV file '" + path + "': it is a folder");
  std::ifstream in(path, std::ios::binary);
  if (!in) throw error("cannot read the CSV file '" + path + "'");
  std::stringstream s;
  s << in.rdbuf();
  if (in.bad()) throw error("cannot read the CSV file '" + path + "'");
  return parse_csv(s.str(), path);
}

}  // namespace cls_pred
