/*
 * Turns a value into Python-style text. repr() quotes strings itself and leaves the other types to
 * str(); str() and type_name() choose by variant index, so reordering the alternatives of `value`
 * would break both.
 */
#include "cls_pred/common/value.h"

#include <fmt/format.h>

namespace cls_pred {
namespace {

std::string real_text(double d) {
  // Python's repr of a float: shortest round-trip form, always with a point or exponent.
  std::string s = fmt::format("{}", d);
  // "3" becomes "3.0", while the 'n' in the set keeps "nan" and "inf" as they are.
  if (s.find_first_of(".eEn") == std::string::npos) s += ".0";
  return s;
}

std::string quoted(const std::string& s) {
  // Double quotes are chosen only when they save escaping: it's becomes "it's", but text with both
  // kinds gets single quotes and a backslash before each inner one.
  const char q = (s.find('\'') != std::string::npos && s.find('"') == std::string::npos) ? '"' : '\'';
  std::string out(1, q);
  for (char c : s) {
    if (c == '\\' || c == q) out += '\\';
    if (c == '\n') { out += "\\n"; continue; }
    if (c == '\t') { out += "\\t"; continue; }
    out += c;
  }
  return out + q;
}

}  // namespace

std::string repr(const value& v) {
  if (auto* s = std::get_if<std::string>(&v)) return quoted(*s);
  return str(v);
}

std::string str(const value& v) {
  switch (v.index()) {
    case 0: return "None";
    case 1: return std::to_string(std::get<std::int64_t>(v));
    case 2: return real_text(std::get<double>(v));
    default: return std::get<std::string>(v);
  }
}

const char* type_name(const value& v) {
  static const char* const names[] = {"None", "int", "float", "str"};
  return names[v.index()];
}

}  // namespace cls_pred
