/*
 * Keeps options in a vector searched by name from the front, so they stay in insertion order. The
 * typed readers fetch through `get`, which rejects an unknown name before the held type is looked
 * at, and then either convert the value or throw through `wrong_type`. The integer readers build
 * on one another: `get_int32` narrows what `get_int_within` has checked, which in turn reads
 * through `get_int`.
 */
#include "cls_pred/setup/args.h"

#include <limits>

#include <fmt/format.h>

#include "cls_pred/errors.h"
#include "cls_pred/setup/option_table.h"

namespace cls_pred {
namespace {

// Being [[noreturn]], it lets the typed readers end in a call to it without a return statement.
[[noreturn]] void wrong_type(const std::string& name, const char* wanted, const value& v) {
  throw option_type_error("option '" + name + "' must be " + wanted + ", but holds " + type_name(v) +
                          " " + repr(v));
}

}  // namespace

value* args::find(const std::string& name) noexcept {
  for (auto& f : fields_)
    if (f.first == name) return &f.second;
  return nullptr;
}

// The cast holds only as long as the other overload modifies nothing; the pointer becomes const
// again on return.
const value* args::find(const std::string& name) const noexcept {
  return const_cast<args*>(this)->find(name);
}

bool args::has(const std::string& name) const noexcept { return find(name) != nullptr; }

const value& args::get(const std::string& name) const {
  if (const value* v = find(name)) return *v;
  throw error("no option named '" + name + "'");
}

void args::set(const std::string& name, value v) {
  // Overwriting in place keeps the field's position, and with it the order `to_string` prints.
  if (value* old = find(name)) {
    *old = std::move(v);
  } else {
    fields_.emplace_back(name, std::move(v));
  }
}

std::int64_t args::get_int(const std::string& name) const {
  const value& v = get(name);
  // The held type must match exactly: neither the real 3.0 nor the text "3" passes as an integer.
  if (auto* i = std::get_if<std::int64_t>(&v)) return *i;
  wrong_type(name, "an integer", v);
}

std::int64_t args::get_int_within(const std::string& name, std::int64_t lo, std::int64_t hi,
                                  const std::string& what) const {
  const std::int64_t v = get_int(name);
  // Both bounds are inclusive.
  if (v >= lo && v <= hi) return v;
  std::string shown = name;
  // The flag is added only for names the option table knows; a field created through `set` alone
  // is shown by its bare name.
  for (const auto& o : option_table())
    if (o.dest == name) shown += " (" + o.flag + ")";
  throw error(fmt::format("option {} must be {}, got {}", shown, what, v));
}

int args::get_int32(const std::string& name) const {
  // The bounds are those of int itself, so the cast cannot change the value.
  return static_cast<int>(get_int_within(name, std::numeric_limits<int>::min(), std::numeric_limits<int>::max(),
                                         "an integer of 32 bits"));
}

double args::get_real(const std::string& name) const {
  const value& v = get(name);
  if (auto* d = std::get_if<double>(&v)) return *d;
  // Integers beyond 2^53 in magnitude may be rounded here.
  if (auto* i = std::get_if<std::int64_t>(&v)) return static_cast<double>(*i);
  wrong_type(name, "a number", v);
}

std::optional<std::string> args::get_text(const std::string& name) const {
  const value& v = get(name);
  // Absent means the field exists but holds the empty alternative; a name with no field has
  // already thrown in `get`.
  if (std::holds_alternative<std::monostate>(v)) return std::nullopt;
  if (auto* s = std::get_if<std::string>(&v)) return *s;
  wrong_type(name, "text", v);
}

bool args::is_on(const std::string& name) const {
  const value* v = find(name);
  if (!v) throw error("no option named '" + name + "'");
  auto* s = std::get_if<std::string>(v);
  // Other types and spellings, such as the integer 1 or "true", read as off without an error.
  return s && *s == "True";
}

std::string args::to_string() const {
  std::string out = "Namespace(";
  bool first = true;
  for (const auto& [name, v] : fields_) {
    if (!first) out += ", ";
    first = false;
    out += name;
    out += '=';
    out += repr(v);
  }
  return out + ")";
}

}  // namespace cls_pred
