#pragma once
/// The option record `_args`: ordered named values, open to new fields.
#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "cls_pred/common/value.h"

namespace cls_pred {

class args {
 public:
  using field = std::pair<std::string, value>;

  args() = default;
  explicit args(std::vector<field> fields) : fields_(std::move(fields)) {}

  bool has(const std::string& name) const noexcept;
  /// The stored value; an unknown name is an error naming it.
  const value& get(const std::string& name) const;
  /// Sets a field, creating it at the end when it does not exist. The value is kept as given.
  void set(const std::string& name, value v);

  /// Typed readers: an error names the option and what it holds when the type differs.
  std::int64_t get_int(const std::string& name) const;
  /// An integer from `lo` to `hi`: the one range check of every integer option. Outside it, an
  /// error "option NAME (--FLAG) must be `what`, got V".
  std::int64_t get_int_within(const std::string& name, std::int64_t lo, std::int64_t hi, const std::string& what) const;
  /// An integer that must fit an int (image geometry); out of range is an error naming the option.
  int get_int32(const std::string& name) const;
  /// Integers are read as reals too.
  double get_real(const std::string& name) const;
  /// Text, or nullopt when absent.
  std::optional<std::string> get_text(const std::string& name) const;
  /// A switch is on only when it holds exactly the text "True".
  bool is_on(const std::string& name) const;

  const std::vector<field>& fields() const noexcept { return fields_; }
  std::size_t size() const noexcept { return fields_.size(); }

  /// One line naming every field with its value: Namespace(force_cpu=0, prototxt=None, ...).
  std::string to_string() const;

 private:
  value* find(const std::string& name) noexcept;
  const value* find(const std::string& name) const noexcept;
  std::vector<field> fields_;
};

}  // namespace cls_pred
