#pragma once
/// Detection dictionary: class name to confidence, in insertion order (the class-list order).
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace cls_pred {

class det_dict {
 public:
  using entry = std::pair<std::string, float>;
  using const_iterator = std::vector<entry>::const_iterator;

  det_dict() = default;
  det_dict(std::initializer_list<entry> entries);

  /// Room for `n` entries without rehashing.
  void reserve(std::size_t n);
  /// Inserts at the end, or replaces the confidence of an existing entry in place.
  void set(const std::string& name, float confidence);
  bool contains(const std::string& name) const;
  /// The confidence; an unknown name is an error naming it.
  float at(const std::string& name) const;
  std::optional<float> find(const std::string& name) const;

  std::size_t size() const noexcept { return entries_.size(); }
  bool empty() const noexcept { return entries_.empty(); }
  const_iterator begin() const noexcept { return entries_.begin(); }
  const_iterator end() const noexcept { return entries_.end(); }
  const std::vector<entry>& entries() const noexcept { return entries_; }

  /// {'cat': 0.1, 'dog': 0.7}; an empty dictionary is {}.
  std::string to_string() const;

  friend bool operator==(const det_dict& a, const det_dict& b) { return a.entries_ == b.entries_; }
  friend bool operator!=(const det_dict& a, const det_dict& b) { return !(a == b); }

 private:
  /// The slot of `name` in slots_: the one holding its entry, or the empty one where it would go.
  std::size_t slot_of(const std::string& name) const;
  void rehash(std::size_t slots);

  std::vector<entry> entries_;
  // Open addressing over positions in entries_ (position + 1; 0 is empty), at most half full:
  // a copy is two vectors, and the names are stored once.
  std::vector<std::uint32_t> slots_;
};

}  // namespace cls_pred
