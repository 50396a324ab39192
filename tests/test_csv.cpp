// CSV fields, lines and the reader: quoting, round trips, line ends and errors naming file and line.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "cls_pred/common/csv.h"
#include "cls_pred/errors.h"
#include "fixtures/error_of.h"
#include "fixtures/files.h"

using namespace cls_pred;
using testing::HasSubstr;

namespace {

// Checks the CSV writer and reader against each other and against fixed texts. csv_field decides
// on quoting, csv_line joins fields and ends the line, and parse_csv must turn the result back
// into equal rows; read_csv does the same for a file. The source name given to parse_csv serves
// for error messages, so tests without errors pass a dummy.
TEST(csv, fields_are_quoted_only_where_a_reader_would_misread_them) {
  struct c {
    std::string text, field;
  };
  // A quote inside a field is doubled and the whole field quoted, so a lone quote becomes four
  // quote characters. Spaces within a text need no quotes, but a space or tab at either end does.
  for (const auto& [text, field] : std::vector<c>{{"", ""},
                                                  {"cat", "cat"},
                                                  {"with space.jpg", "with space.jpg"},
                                                  {"0.25", "0.25"},
                                                  {"a,b", "\"a,b\""},
                                                  {"say \"hi\"", "\"say \"\"hi\"\"\""},
                                                  {"\"", "\"\"\"\""},
                                                  {"two\nlines", "\"two\nlines\""},
                                                  {"cr\r", "\"cr\r\""},
                                                  {" lead", "\" lead\""},
                                                  {"trail ", "\"trail \""},
                                                  {"\ttab", "\"\ttab\""},
                                                  {"failed: unreadable image", "failed: unreadable image"}})
    EXPECT_EQ(csv_field(text), field) << text;
  // The empty last field shows as the trailing comma; dropping it would lose a field on reading.
  EXPECT_EQ(csv_line({"a", "b,c", ""}), "a,\"b,c\",\n");
  EXPECT_EQ(csv_line({}), "\n");
  // A lone empty field has to be written as a pair of quotes, since the reader skips blank lines
  // and the row would vanish.
  EXPECT_EQ(csv_line({""}), "\"\"\n");
}

TEST(csv, what_is_written_reads_back_field_for_field) {
  const csv_rows rows = {{"name", "class"},
                         {"with space.jpg", "tench, Tinca tinca"},
                         {"q\"uote.jpg", ""},
                         {" both ", "multi\nline\r\nfield"},
                         {""},
                         {"", "", ""},
                         {"caf\xc3\xa9.jpg", "\"\""}};
  std::string text;
  for (const auto& r : rows) text += csv_line(r);
  EXPECT_EQ(parse_csv(text, "mem"), rows);
  // The same text with CRLF line ends and no final line end.
  std::string crlf;
  for (const auto& r : rows) {
    auto l = csv_line(r);
    // Removes the line end that csv_line appends, so that CRLF can be put between rows instead.
    // Line ends inside quoted fields stay untouched and must come back unchanged.
    l.pop_back();
    crlf += (crlf.empty() ? "" : "\r\n") + l;
  }
  EXPECT_EQ(parse_csv(crlf, "mem"), rows);
}

TEST(csv, reader_takes_what_other_tools_write) {
  struct c {
    std::string text;
    csv_rows rows;
  };
  // Blank lines yield no row, a leading UTF-8 byte order mark is dropped, and a lone CR ends a
  // line. The mark is a literal of its own because a hex escape takes in each hex digit that
  // follows, and the f of "file" is one.
  for (const auto& [text, rows] : std::vector<c>{
           {"", {}},
           {"\n\n", {}},
           {"file,label\r\na.jpg,cat\r\n", {{"file", "label"}, {"a.jpg", "cat"}}},
           {"\xef\xbb\xbf" "file,label\na.jpg,cat", {{"file", "label"}, {"a.jpg", "cat"}}},
           {"a,b\n\nc,d\n", {{"a", "b"}, {"c", "d"}}},
           {"a,b\rc,d", {{"a", "b"}, {"c", "d"}}},
           {"a,\n,b\n,\n", {{"a", ""}, {"", "b"}, {"", ""}}},
           {"\"x\",\"\",\"y\"\"\"", {{"x", "", "y\""}}},
           {"n01440764_0.jpg,\"tench, Tinca tinca\"", {{"n01440764_0.jpg", "tench, Tinca tinca"}}}})
    EXPECT_EQ(parse_csv(text, "mem"), rows) << text;
}

TEST(csv, malformed_text_is_an_error_naming_source_and_line) {
  struct c {
    std::string text, message;
  };
  for (const auto& k : std::vector<c>{
           {"a,b\nc,\"open\nstill open", "labels.csv, line 2: a quoted field is not closed"},
           {"a,b\n\"x\"y,z", "labels.csv, line 2: text after the closing quote"},
           {"a\n\"two\nlines\"!", "labels.csv, line 3: text after the closing quote"},
           {"a\nb\nab\"c", "labels.csv, line 3: a quote inside an unquoted field"}})
    EXPECT_THAT(fixtures::error_of([&] { parse_csv(k.text, "labels.csv"); }), HasSubstr(k.message)) << k.text;
}

TEST(csv, read_csv_reads_a_file_and_names_one_it_cannot_read) {
  const fixtures::temp_dir dir("csv");
  const auto path = dir.write("labels.csv", "file,label\n\"with space.jpg\",\"a, b\"\n");
  EXPECT_EQ(read_csv(path.string()), (csv_rows{{"file", "label"}, {"with space.jpg", "a, b"}}));
  const std::string missing = (dir.path / "missing.csv").string();
  EXPECT_THAT(fixtures::error_of([&] { read_csv(missing); }), HasSubstr("'" + missing + "'"));
  // A folder exists but cannot be read as a file; it must give an error and not an empty table.
  EXPECT_THAT(fixtures::error_of([&] { read_csv(dir.path.string()); }), HasSubstr(dir.path.string()));
}

}  // namespace
