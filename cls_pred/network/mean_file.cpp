/*
 * Decodes a NumPy .npy file held in memory into a channels x height x width array, and reduces
 * such an array to a mean per channel or to a centre-cropped mean image. parse_mean_file checks
 * the magic, version and header length, has literal_parser read the header dict, and takes the
 * element type, storage order and shape from it. Only after the shape is known to fit the bytes
 * present does it allocate and convert the elements with load. The result is in C order whatever
 * the file used, and channel_means and pixel_mean_blob index it that way. Failures in the file's
 * content go through fail, which puts the file's name in front.
 */
#include "cls_pred/network/mean_file.h"

#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>

#include <fmt/format.h>

#include "cls_pred/common/file_bytes.h"
#include "cls_pred/errors.h"

namespace cls_pred {
namespace {

[[noreturn]] void fail(const std::string& name, const std::string& what) {
  throw error("mean file '" + name + "': " + what);
}

// For 3 this reads "expected 3 channels first (3 x height x width)"; for 1 the plural "s" is
// dropped.
std::string expected_channels(int channels) {
  return fmt::format("expected {0} channel{1} first ({0} x height x width)", channels, channels == 1 ? "" : "s");
}

// The subset of Python literals that .npy headers use: a dict of text keys whose values are
// text, True/False/None, integers (Python 2 writers add an "L") and tuples or lists of them.
struct literal {
  enum class kind { text, integer, boolean, none, sequence, dict } k = kind::none;
  std::string text;
  long long integer = 0;
  bool boolean = false;
  std::vector<literal> items;      // sequence items, or dict values
  std::vector<std::string> keys;   // dict keys, parallel to items
};

// Recursive descent over the header text, with pos_ as the only moving state. It keeps a view of
// the text and a reference to the name, so both must outlive the parser; the literals it returns
// own their text.
class literal_parser {
 public:
  literal_parser(std::string_view s, const std::string& name) : s_(s), name_(name) {}

  literal parse() {
    literal v = value();
    skip_space();
    // Only white space may follow the dict, which lets through the padding that .npy writers put
    // after it.
    if (pos_ != s_.size()) bad("unexpected text after the dict");
    return v;
  }

 private:
  // The offset counts from the start of the header text, not from the start of the file.
  [[noreturn]] void bad(const std::string& what) {
    fail(name_, "header is not a valid dict literal (" + what + " at offset " + std::to_string(pos_) + ")");
  }
  void skip_space() {
    while (pos_ < s_.size() && (s_[pos_] == ' ' || s_[pos_] == '\t' || s_[pos_] == '\n' || s_[pos_] == '\r')) ++pos_;
  }
  // Skips white space whether or not the character matches, but consumes the character only on a
  // match, so callers can try one after another.
  bool eat(char c) {
    skip_space();
    if (pos_ < s_.size() && s_[pos_] == c) { ++pos_; return true; }
    return false;
  }
  // Does not skip white space itself; value() has done so and has checked that pos_ is inside the
  // text.
  bool word(std::string_view w) {
    if (s_.substr(pos_, w.size()) != w) return false;
    pos_ += w.size();
    return true;
  }

  literal value() {
    skip_space();
    if (pos_ >= s_.size()) bad("unexpected end");
    const char c = s_[pos_];
    literal v;
    if (c == '{') {
      ++pos_;
      v.k = literal::kind::dict;
      // Testing for the closing brace at the top of each round accepts both an empty dict and a
      // trailing comma, as in "{'a': 1, }". Without a comma after an item, the brace must follow
      // at once.
      while (!eat('}')) {
        literal key = value();
        if (key.k != literal::kind::text) bad("dict key is not text");
        if (!eat(':')) bad("':' expected");
        v.keys.push_back(key.text);
        v.items.push_back(value());
        if (!eat(',')) {
          if (!eat('}')) bad("',' or '}' expected");
          break;
        }
      }
    } else if (c == '(' || c == '[') {
      const char close = c == '(' ? ')' : ']';
      ++pos_;
      v.k = literal::kind::sequence;
      // Same scheme as for the dict, so "(3, 227, 227)", "(3,)" and "()" all parse. Brackets and
      // parentheses give the same kind, but each must be closed by its own partner.
      while (!eat(close)) {
        v.items.push_back(value());
        if (!eat(',')) {
          if (!eat(close)) bad(std::string("',' or '") + close + "' expected");
          break;
        }
      }
    } else if (c == '\'' || c == '"') {
      ++pos_;
      v.k = literal::kind::text;
      while (true) {
        if (pos_ >= s_.size()) bad("unterminated text");
        char ch = s_[pos_++];
        if (ch == c) break;
        // The character after a backslash is taken as it stands, so an escaped quote joins the
        // text instead of ending it.
        if (ch == '\\') {
          if (pos_ >= s_.size()) bad("unterminated text");
          ch = s_[pos_++];
        }
        v.text += ch;
      }
    } else if (word("True")) {
      v.k = literal::kind::boolean;
      v.boolean = true;
    } else if (word("False")) {
      v.k = literal::kind::boolean;
    } else if (word("None")) {
      v.k = literal::kind::none;
    } else if (c == '-' || c == '+' || (c >= '0' && c <= '9')) {
      const std::size_t start = pos_;
      if (c == '-' || c == '+') ++pos_;
      std::size_t digits = 0;
      long long n = 0;
      while (pos_ < s_.size() && s_[pos_] >= '0' && s_[pos_] <= '9') {
        // Tested before the multiplication, because signed overflow is undefined. With n at most
        // (max - 9) / 10, n * 10 plus any digit up to 9 still fits.
        if (n > (std::numeric_limits<long long>::max() - 9) / 10) bad("integer too large");
        n = n * 10 + (s_[pos_++] - '0');
        ++digits;
      }
      // Catches a sign with no number behind it.
      if (digits == 0) bad("digit expected");
      if (pos_ < s_.size() && (s_[pos_] == 'L' || s_[pos_] == 'l')) ++pos_;
      v.k = literal::kind::integer;
      v.integer = s_[start] == '-' ? -n : n;
    } else {
      bad(std::string("unexpected character '") + c + "'");
    }
    return v;
  }

  std::string_view s_;
  const std::string& name_;
  std::size_t pos_ = 0;
};

enum class element { f16, f32, f64, i8, i16, i32, i64, u8, u16, u32, u64, boolean };

struct dtype {
  element type;
  int size;
  bool swap;  // stored in the other byte order than this machine's
};

bool little_endian_host() {
  const std::uint16_t one = 1;
  unsigned char b;
  std::memcpy(&b, &one, 1);
  return b == 1;
}

// Splits an optional byte-order mark from the type code and looks the code up. With no mark, or
// with "=" or "|", the data counts as being in this machine's order. On a little-endian machine
// ">f4" gives size 4 with swap set, "<f4" gives no swap, and one-byte types never swap.
dtype parse_dtype(const std::string& descr, const std::string& name) {
  std::string s = descr;
  char order = '=';
  if (!s.empty() && std::strchr("<>|=", s[0])) {
    order = s[0];
    s.erase(0, 1);
  }
  // Checked ahead of the table so that object arrays get their own message rather than the list of
  // supported types.
  if (!s.empty() && s[0] == 'O') fail(name, "object arrays are not supported (dtype '" + descr + "')");
  static const struct { const char* code; element type; int size; } known[] = {
      {"f2", element::f16, 2}, {"f4", element::f32, 4}, {"f8", element::f64, 8},
      {"i1", element::i8, 1},  {"i2", element::i16, 2}, {"i4", element::i32, 4}, {"i8", element::i64, 8},
      {"u1", element::u8, 1},  {"u2", element::u16, 2}, {"u4", element::u32, 4}, {"u8", element::u64, 8},
      {"b1", element::boolean, 1}};
  for (const auto& k : known) {
    if (s == k.code) {
      const bool little = order == '<' || ((order == '=' || order == '|') && little_endian_host());
      return {k.type, k.size, k.size > 1 && little != little_endian_host()};
    }
  }
  fail(name, "unsupported dtype '" + descr +
                 "' (supported: f2 f4 f8, i1 i2 i4 i8, u1 u2 u4 u8, b1, little- or big-endian)");
}

// Goes through a byte buffer because elements in the file need not be aligned for T. The swap
// reverses the bytes, so 00 01 becomes 01 00. 64-bit integers beyond 2^53 are rounded when they
// become double.
template <typename T>
double load_as(const char* p, bool swap) {
  char b[sizeof(T)];
  std::memcpy(b, p, sizeof(T));
  if (swap)
    for (std::size_t i = 0; i < sizeof(T) / 2; ++i) std::swap(b[i], b[sizeof(T) - 1 - i]);
  T v;
  std::memcpy(&v, b, sizeof(T));
  return static_cast<double>(v);
}

// Expands a half float by its bit fields. 0x3c00 has exponent 15 and mantissa 0, giving 1024 *
// 2^(15 - 25) = 1. Exponent 0 marks zero and subnormals, which lack the implicit 1024; exponent 31
// marks infinity or NaN.
double half_to_double(std::uint16_t h) {
  const int sign = h >> 15, exponent = (h >> 10) & 0x1f, mantissa = h & 0x3ff;
  double v;
  if (exponent == 0)
    v = std::ldexp(mantissa, -24);
  else if (exponent == 31)
    v = mantissa ? std::numeric_limits<double>::quiet_NaN() : std::numeric_limits<double>::infinity();
  else
    v = std::ldexp(mantissa + 1024, exponent - 25);
  return sign ? -v : v;
}

double load(const char* p, const dtype& t) {
  switch (t.type) {
    // The 16 raw bits pass through a double on the way, which holds every 16-bit integer exactly.
    case element::f16: return half_to_double(static_cast<std::uint16_t>(load_as<std::uint16_t>(p, t.swap)));
    case element::f32: return load_as<float>(p, t.swap);
    case element::f64: return load_as<double>(p, t.swap);
    case element::i8: return load_as<std::int8_t>(p, false);
    case element::i16: return load_as<std::int16_t>(p, t.swap);
    case element::i32: return load_as<std::int32_t>(p, t.swap);
    case element::i64: return load_as<std::int64_t>(p, t.swap);
    case element::u8: return load_as<std::uint8_t>(p, false);
    case element::u16: return load_as<std::uint16_t>(p, t.swap);
    case element::u32: return load_as<std::uint32_t>(p, t.swap);
    case element::u64: return load_as<std::uint64_t>(p, t.swap);
    case element::boolean: return p[0] != 0 ? 1.0 : 0.0;
  }
  return 0;
}

// Written as Python prints a tuple, so a single entry keeps its comma: "(5,)".
std::string shape_text(const std::vector<long long>& shape) {
  std::string s = "(";
  for (std::size_t i = 0; i < shape.size(); ++i) s += (i ? ", " : "") + std::to_string(shape[i]);
  return s + (shape.size() == 1 ? ",)" : ")");
}

// Returns a reference into dict, which must therefore outlive it. If a key is repeated, the first
// one counts.
const literal& entry(const literal& dict, const std::string& key, const std::string& name) {
  for (std::size_t i = 0; i < dict.keys.size(); ++i)
    if (dict.keys[i] == key) return dict.items[i];
  fail(name, "header has no '" + key + "' entry");
}

// Builds the number from the highest byte down, so the result does not depend on the machine's
// byte order. The bytes 76 00 (hex) with n = 2 give 118. n may be at most 4.
std::uint32_t little_u32(const unsigned char* p, int n) {
  std::uint32_t v = 0;
  for (int i = n - 1; i >= 0; --i) v = (v << 8) | p[i];
  return v;
}

}  // namespace

npy_array parse_mean_file(std::string_view bytes, const std::string& name, int channels) {
  static constexpr char magic[] = "\x93NUMPY";
  if (bytes.size() < 6 || bytes.substr(0, 6) != std::string_view(magic, 6))
    fail(name, "not a NumPy .npy file (bad magic)");
  if (bytes.size() < 8) fail(name, "truncated header");
  const auto* u = reinterpret_cast<const unsigned char*>(bytes.data());
  const int major = u[6], minor = u[7];
  if ((major < 1 || major > 3) || minor != 0)
    fail(name, "unknown .npy version " + std::to_string(major) + "." + std::to_string(minor) +
                   " (known: 1.0, 2.0, 3.0)");
  // Version 1 stores the header length in two bytes, the later versions in four. A version 1
  // header of 118 bytes thus puts the data at 8 + 2 + 118 = 128.
  const std::size_t len_size = major == 1 ? 2 : 4;
  if (bytes.size() < 8 + len_size) fail(name, "truncated header");
  const std::size_t header_len = little_u32(u + 8, static_cast<int>(len_size));
  const std::size_t data_start = 8 + len_size + header_len;
  if (bytes.size() < data_start)
    fail(name, "truncated header (it declares " + std::to_string(header_len) + " bytes, the file has " +
                   std::to_string(bytes.size() - 8 - len_size) + ")");

  const literal header = literal_parser(bytes.substr(8 + len_size, header_len), name).parse();
  if (header.k != literal::kind::dict) fail(name, "header is not a dict");

  const literal& descr = entry(header, "descr", name);
  if (descr.k == literal::kind::sequence) fail(name, "structured dtypes are not supported");
  if (descr.k != literal::kind::text) fail(name, "header 'descr' is not text");
  const dtype type = parse_dtype(descr.text, name);

  const literal& fortran = entry(header, "fortran_order", name);
  if (fortran.k != literal::kind::boolean) fail(name, "header 'fortran_order' is not True or False");

  const literal& shape_literal = entry(header, "shape", name);
  if (shape_literal.k != literal::kind::sequence) fail(name, "header 'shape' is not a tuple");
  std::vector<long long> shape;
  for (const auto& d : shape_literal.items) {
    if (d.k != literal::kind::integer || d.integer < 0) fail(name, "header 'shape' holds a non-size entry");
    shape.push_back(d.integer);
  }
  if (shape.size() != 3)
    fail(name, "expected a 3-D array laid out channels x height x width, got shape " + shape_text(shape));
  if (shape[0] != channels)
    fail(name, expected_channels(channels) + ", got shape " + shape_text(shape));
  // Must come before the size check below, which divides by the width.
  if (shape[1] == 0 || shape[2] == 0) fail(name, "the array is empty, shape " + shape_text(shape));

  const std::size_t available = bytes.size() - data_start;
  const std::size_t fits = available / static_cast<std::size_t>(type.size);
  const unsigned long long per_channel = fits / static_cast<unsigned>(channels);  // most elements per plane the data can hold
  const auto height = static_cast<unsigned long long>(shape[1]), width = static_cast<unsigned long long>(shape[2]);
  // Compares by division because height * width from a hostile or damaged header could overflow.
  // For 3 x 2 x 2 of f4 with 44 bytes, 11 elements fit, 3 per plane, and height 2 > 3 / 2 = 1
  // fails; with 48 bytes it is 4 per plane and passes. Extra bytes after the data are ignored.
  if (width > per_channel || height > per_channel / width)
    fail(name, "truncated data: shape " + shape_text(shape) + " of '" + descr.text + "' needs more than the " +
                   std::to_string(available) + " bytes present");

  // Guards the casts to int that follow.
  if (shape[1] > std::numeric_limits<int>::max() || shape[2] > std::numeric_limits<int>::max())
    fail(name, "the array is too large, shape " + shape_text(shape));

  npy_array a;
  a.channels = channels;
  a.height = static_cast<int>(shape[1]);
  a.width = static_cast<int>(shape[2]);
  const std::size_t n = static_cast<std::size_t>(channels);
  const std::size_t h = static_cast<std::size_t>(a.height), w = static_cast<std::size_t>(a.width);
  // Allocated only now, so a header that claims a huge shape fails above instead of asking for the
  // memory.
  a.data.resize(n * h * w);
  const char* data = bytes.data() + data_start;
  for (std::size_t c = 0; c < n; ++c)
    for (std::size_t y = 0; y < h; ++y)
      for (std::size_t x = 0; x < w; ++x) {
        // In Fortran order the channel varies fastest, in C order the column. For shape 3 x 2 x 2,
        // element (c 1, y 0, x 1) is stored at 1 + 3 * (0 + 2 * 1) = 7 in the first case and at (1
        // * 2 + 0) * 2 + 1 = 5 in the second.
        const std::size_t stored = fortran.boolean ? c + n * (y + h * x) : (c * h + y) * w + x;
        a.data[(c * h + y) * w + x] = load(data + stored * static_cast<std::size_t>(type.size), type);
      }
  return a;
}

npy_array read_mean_file(const std::string& path, int channels) {
  return parse_mean_file(file_bytes(path, "mean file"), path, channels);
}

cv::Vec3d channel_means(const npy_array& a) {
  // The element count is checked against the dimensions because the loops below index by them, and
  // more than 3 channels would not fit the Vec3d.
  if (a.channels < 1 || a.channels > 3 || a.height <= 0 || a.width <= 0 ||
      a.data.size() != static_cast<std::size_t>(a.channels) * a.height * a.width)
    throw error("channel means need a non-empty C x H x W array of 1 to 3 channels");
  cv::Vec3d means;
  for (int c = 0; c < a.channels; ++c) {
    double sum_over_x = 0;
    // Averages each column first and then the column averages. Columns are equally long, so this
    // equals the plain mean up to rounding; another summing order could change the last bits.
    for (int x = 0; x < a.width; ++x) {
      double sum_over_y = 0;
      for (int y = 0; y < a.height; ++y)
        sum_over_y += a.data[(static_cast<std::size_t>(c) * a.height + y) * a.width + x];
      sum_over_x += sum_over_y / a.height;
    }
    means[c] = sum_over_x / a.width;
  }
  return means;
}

cv::Mat pixel_mean_blob(const npy_array& a, int size, const std::string& name) {
  // Also keeps the crop offsets below from going negative. An array of exactly the input size
  // passes and is used whole.
  if (a.height < size || a.width < size)
    fail(name, fmt::format("its mean image is {} x {} (height x width), smaller than the network input {} x {} "
                           "(data_size); per-pixel mode needs at least that size",
                           a.height, a.width, size, size));
  // Integer division rounds down: a height of 256 with size 227 gives top = 14, so rows 14 to 240
  // are used, leaving 14 above and 15 below.
  const int top = (a.height - size) / 2, left = (a.width - size) / 2;  // the centre, as Caffe's test phase crops
  const int shape[] = {1, a.channels, size, size};
  cv::Mat blob(4, shape, CV_32F);
  // A newly allocated Mat is continuous, so one pointer can fill it straight through, provided the
  // loops run in the blob's own order: channel, row, column.
  float* out = blob.ptr<float>();
  for (int c = 0; c < a.channels; ++c)
    for (int y = 0; y < size; ++y)
      for (int x = 0; x < size; ++x)
        *out++ = static_cast<float>(
            a.data[(static_cast<std::size_t>(c) * a.height + top + y) * a.width + left + x]);
  return blob;
}

}  // namespace cls_pred
