#include "cls_pred/report/page_columns.h"

#include <algorithm>
#include <cstring>

namespace cls_pred {
namespace {

template <typename T>
void put_le(std::string& out, T value) {
  unsigned char b[sizeof(T)];
  std::memcpy(b, &value, sizeof(T));
  if constexpr (__BYTE_ORDER__ == __ORDER_BIG_ENDIAN__) std::reverse(b, b + sizeof(T));
  out.append(reinterpret_cast<const char*>(b), sizeof(T));
}

std::string column_json(const char* type, const std::string& bytes) {
  return std::string("{\"type\":\"") + type + "\",\"data\":\"" + base64(bytes) + "\"}";
}

}  // namespace

std::string base64(const std::string& bytes) {
  static const char digits[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  out.reserve((bytes.size() + 2) / 3 * 4);
  std::size_t i = 0;
  for (; i + 2 < bytes.size(); i += 3) {
    const unsigned v = static_cast<unsigned char>(bytes[i]) << 16 | static_cast<unsigned char>(bytes[i + 1]) << 8 |
                       static_cast<unsigned char>(bytes[i + 2]);
    out += {digits[v >> 18], digits[v >> 12 & 63], digits[v >> 6 & 63], digits[v & 63]};
  }
  if (i < bytes.size()) {
    const bool two = i + 1 < bytes.size();
    const unsigned v = static_cast<unsigned char>(bytes[i]) << 16 | (two ? static_cast<unsigned char>(bytes[i + 1]) << 8 : 0u);
    out += {digits[v >> 18], digits[v >> 12 & 63], two ? digits[v >> 6 & 63] : '=', '='};
  }
  return out;
}

std::string int_column_json(const std::vector<std::int32_t>& values) {
  const bool narrow = std::all_of(values.begin(), values.end(), [](std::int32_t v) { return v >= INT16_MIN && v <= INT16_MAX; });
  std::string bytes;
  bytes.reserve(values.size() * (narrow ? 2 : 4));
  for (const auto v : values) {
    if (narrow) put_le(bytes, static_cast<std::int16_t>(v));
    else put_le(bytes, v);
  }
  return column_json(narrow ? "i16" : "i32", bytes);
}

std::string real_column_json(const std::vector<double>& values) {
  std::string bytes;
  bytes.reserve(values.size() * 8);
  for (const auto v : values) put_le(bytes, v);
  return column_json("f64", bytes);
}

}  // namespace cls_pred
