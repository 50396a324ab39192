#pragma once
/// A loosely typed value as options and model indices hold it: absent, integer, real or text.
#include <cstdint>
#include <string>
#include <variant>

namespace cls_pred {

using value = std::variant<std::monostate, std::int64_t, double, std::string>;

/// The value as a Python programmer would read it: None, 3, 1.0, 'text'.
std::string repr(const value& v);

/// The plain text form ("{}"): None, 3, 1.0, text (no quotes).
std::string str(const value& v);

/// Name of the held type, for error messages: "None", "int", "float", "str".
const char* type_name(const value& v);

}  // namespace cls_pred
