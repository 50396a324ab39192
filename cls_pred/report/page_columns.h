#pragma once
/// Columns of numbers for the report page, as base64 of little-endian typed arrays: a browser
/// turns a million of them into a typed array many times faster than it parses the same numbers
/// as JSON, and they take a few bytes a row.
#include <cstdint>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

namespace cls_pred {

/// Standard base64 (RFC 4648, with padding) of bytes handed over in pieces; the text goes to
/// `emit` in pieces as well.
class base64_writer {
 public:
  explicit base64_writer(std::function<void(const std::string&)> emit) : emit_(std::move(emit)) {}
  void put(const std::string& bytes);
  /// The last group and its padding.
  void finish();

 private:
  std::function<void(const std::string&)> emit_;
  std::string carry_, text_;
};

/// base64 of `bytes` whole.
std::string base64(const std::string& bytes);

enum class column_type { i16, i32, f64 };

/// {"type":"i16","data":"..."} of `values`: Int16Array when every value fits, else Int32Array.
std::string int_column_json(const std::vector<std::int32_t>& values);

/// {"type":"f64","data":"..."}: Float64Array, so the page sorts by exactly the values of results.csv.
std::string real_column_json(const std::vector<double>& values);

/// A column kept in a file while it grows, so that none of its rows are held, then handed on as
/// {"type":...,"data":...}. The file is removed when the column is handed on or dropped.
class column_file {
 public:
  column_file(std::string path, column_type type);
  ~column_file();
  column_file(const column_file&) = delete;
  column_file& operator=(const column_file&) = delete;
  void add(double value);
  /// The column's JSON to `emit`, in pieces. Errors name the file.
  void emit_json(const std::function<void(const std::string&)>& emit);

 private:
  std::string path_;
  column_type type_;
  std::ofstream out_;
  std::string buffer_;
};

}  // namespace cls_pred
