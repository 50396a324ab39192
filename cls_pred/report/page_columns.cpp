/*
 * Writes columns of numbers as JSON objects that hold a type name and base64 data. Values become
 * raw bytes in put_value and then pass through base64_writer, which carries leftover bytes from
 * one put to the next, so the borders between pieces do not show in the text. Short-lived columns
 * are built whole in memory, while column_file spills to disk and reads itself back in emit_json,
 * which must come once, after the last add.
 */
#include "cls_pred/report/page_columns.h"

#include <algorithm>
#include <cstdio>
#include <cstring>

#include "cls_pred/errors.h"

namespace cls_pred {
namespace {

template <typename T>
void put_le(std::string& out, T value) {
  unsigned char b[sizeof(T)];
  std::memcpy(b, &value, sizeof(T));
  if constexpr (__BYTE_ORDER__ == __ORDER_BIG_ENDIAN__) std::reverse(b, b + sizeof(T));
  out.append(reinterpret_cast<const char*>(b), sizeof(T));
}

// The integer casts drop any fraction and do not check the range, so the caller must pick a type
// that holds its values.
void put_value(std::string& out, column_type type, double value) {
  if (type == column_type::f64) put_le(out, value);
  else if (type == column_type::i32) put_le(out, static_cast<std::int32_t>(value));
  else put_le(out, static_cast<std::int16_t>(value));
}

const char* type_name(column_type type) {
  return type == column_type::f64 ? "f64" : type == column_type::i32 ? "i32" : "i16";
}

std::string column_json(column_type type, const std::string& bytes) {
  return std::string("{\"type\":\"") + type_name(type) + "\",\"data\":\"" + base64(bytes) + "\"}";
}

}  // namespace

void base64_writer::put(const std::string& bytes) {
  static const char digits[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  carry_ += bytes;
  text_.clear();
  std::size_t i = 0;
  // Takes whole groups of 3 bytes; the 0 to 2 left over stay in carry_ for the next put or for
  // finish. Testing i + 2 avoids the unsigned wrap that size() - 2 would have on short input.
  for (; i + 2 < carry_.size(); i += 3) {
    const unsigned v = static_cast<unsigned char>(carry_[i]) << 16 | static_cast<unsigned char>(carry_[i + 1]) << 8 |
                       static_cast<unsigned char>(carry_[i + 2]);
    // The 24 bits are cut into four 6-bit digits, so the bytes of "Man" give TWFu.
    text_ += {digits[v >> 18], digits[v >> 12 & 63], digits[v >> 6 & 63], digits[v & 63]};
  }
  carry_.erase(0, i);
  if (!text_.empty()) emit_(text_);
}

void base64_writer::finish() {
  static const char digits[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  if (carry_.empty()) return;
  // One leftover byte gives two digits and two signs of padding, two bytes give three digits and
  // one: "M" becomes TQ== and "Ma" becomes TWE=.
  const bool two = carry_.size() > 1;
  const unsigned v = static_cast<unsigned char>(carry_[0]) << 16 | (two ? static_cast<unsigned char>(carry_[1]) << 8 : 0u);
  emit_(std::string{digits[v >> 18], digits[v >> 12 & 63], two ? digits[v >> 6 & 63] : '=', '='});
  carry_.clear();
}

std::string base64(const std::string& bytes) {
  std::string out;
  base64_writer w([&](const std::string& piece) { out += piece; });
  w.put(bytes);
  w.finish();
  return out;
}

std::string int_column_json(const std::vector<std::int32_t>& values) {
  // An empty list counts as narrow and gives an i16 column with no data.
  const bool narrow = std::all_of(values.begin(), values.end(), [](std::int32_t v) { return v >= INT16_MIN && v <= INT16_MAX; });
  const column_type type = narrow ? column_type::i16 : column_type::i32;
  std::string bytes;
  for (const auto v : values) put_value(bytes, type, v);
  return column_json(type, bytes);
}

std::string real_column_json(const std::vector<double>& values) {
  std::string bytes;
  for (const auto v : values) put_value(bytes, column_type::f64, v);
  return column_json(column_type::f64, bytes);
}

// Truncates whatever stands at the path, and the destructor deletes it, so the path must belong to
// this column alone.
column_file::column_file(std::string path, column_type type)
    : path_(std::move(path)), type_(type), out_(path_, std::ios::binary | std::ios::trunc) {
  if (!out_) throw error("cannot write '" + path_ + "'");
}

column_file::~column_file() { std::remove(path_.c_str()); }

void column_file::add(double value) {
  put_value(buffer_, type_, value);
  // Spilling at 64 KiB keeps memory bounded however many rows are added.
  if (buffer_.size() >= (1u << 16)) {
    out_ << buffer_;
    buffer_.clear();
  }
}

void column_file::emit_json(const std::function<void(const std::string&)>& emit) {
  // The tail of the buffer must be written and the stream closed before the file is read back.
  // Closing also flushes, so a late write failure shows in the check that follows.
  out_ << buffer_;
  buffer_.clear();
  out_.close();
  if (!out_) throw error("cannot write '" + path_ + "'");
  std::ifstream in(path_, std::ios::binary);
  if (!in) throw error("cannot read '" + path_ + "'");
  emit(std::string("{\"type\":\"") + type_name(type_) + "\",\"data\":\"");
  base64_writer w(emit);
  std::string chunk(3 << 16, '\0');
  // The last read usually comes up short and fails, yet gcount still tells how many bytes arrived,
  // so they are encoded before the loop ends.
  while (in.read(chunk.data(), static_cast<std::streamsize>(chunk.size())) || in.gcount() > 0) {
    w.put(chunk.substr(0, static_cast<std::size_t>(in.gcount())));
    if (!in) break;
  }
  w.finish();
  emit("\"}");
  std::remove(path_.c_str());
}

}  // namespace cls_pred
