/*
 * Keeps the entries in a plain vector for order and finds them by name through a hash table of
 * positions. set, find and rehash all locate a name with slot_of, which relies on the table having
 * a power-of-two size and at least one empty slot.
 */
#include "cls_pred/prediction/det_dict.h"

#include <algorithm>
#include <functional>

#include <fmt/format.h>

#include "cls_pred/common/value.h"
#include "cls_pred/errors.h"

namespace cls_pred {

det_dict::det_dict(std::initializer_list<entry> entries) {
  for (const auto& e : entries) set(e.first, e.second);
}

// Probes linearly from the hash, wrapping at the end. An empty slot stops the search for an
// unknown name; a full table would make it endless. slots_ must not be empty, or the mask would
// wrap round.
std::size_t det_dict::slot_of(const std::string& name) const {
  const std::size_t mask = slots_.size() - 1;
  std::size_t i = std::hash<std::string>{}(name) & mask;
  while (slots_[i] != 0 && entries_[slots_[i] - 1].first != name) i = (i + 1) & mask;
  return i;
}

void det_dict::rehash(std::size_t slots) {
  slots_.assign(slots, 0);
  for (std::size_t pos = 0; pos < entries_.size(); ++pos)
    slots_[slot_of(entries_[pos].first)] = static_cast<std::uint32_t>(pos + 1);
}

void det_dict::reserve(std::size_t n) {
  entries_.reserve(n);
  // Doubling from 16 keeps the size a power of two: n = 20 needs 40 slots and gets 64.
  std::size_t slots = std::max<std::size_t>(16, slots_.size());
  while (slots < 2 * n) slots *= 2;
  if (slots != slots_.size()) rehash(slots);
}

void det_dict::set(const std::string& name, float confidence) {
  // Grows before slot_of, since a rehash would invalidate the slot found. The ninth entry needs 18
  // slots, so 16 become 32.
  if (2 * (entries_.size() + 1) > slots_.size()) rehash(std::max<std::size_t>(16, 2 * slots_.size()));
  const std::size_t i = slot_of(name);
  if (slots_[i] != 0) {
    entries_[slots_[i] - 1].second = confidence;
    return;
  }
  entries_.emplace_back(name, confidence);
  // The size after the append is the new entry's position plus one.
  slots_[i] = static_cast<std::uint32_t>(entries_.size());
}

bool det_dict::contains(const std::string& name) const { return find(name).has_value(); }

std::optional<float> det_dict::find(const std::string& name) const {
  // A dictionary that was never filled or reserved has no slots to probe.
  if (slots_.empty()) return std::nullopt;
  const std::uint32_t pos = slots_[slot_of(name)];
  if (pos == 0) return std::nullopt;
  return entries_[pos - 1].second;
}

float det_dict::at(const std::string& name) const {
  if (auto c = find(name)) return *c;
  throw error("no class '" + name + "' in the detection dictionary");
}

std::string det_dict::to_string() const {
  std::string out = "{";
  for (std::size_t i = 0; i < entries_.size(); ++i) {
    if (i) out += ", ";
    out += repr(value(entries_[i].first));
    out += ": ";
    out += fmt::format("{}", entries_[i].second);
  }
  return out + "}";
}

}  // namespace cls_pred
