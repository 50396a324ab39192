#pragma once
/// Columns of numbers for the report page, as base64 of little-endian typed arrays: a browser
/// turns a million of them into a typed array many times faster than it parses the same numbers
/// as JSON, and they take a few bytes a row.
#include <cstdint>
#include <string>
#include <vector>

namespace cls_pred {

/// Standard base64 (RFC 4648, with padding).
std::string base64(const std::string& bytes);

/// {"type":"i16","data":"..."} of `values`: Int16Array when every value fits, else Int32Array.
std::string int_column_json(const std::vector<std::int32_t>& values);

/// {"type":"f64","data":"..."}: Float64Array, so the page sorts by exactly the values of results.csv.
std::string real_column_json(const std::vector<double>& values);

}  // namespace cls_pred
