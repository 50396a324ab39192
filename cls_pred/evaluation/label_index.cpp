/*
 * Maps file names to class numbers without keeping the names in the lookup entries. Both factories
 * add every label as a pair of hashes plus a class number, then sort, and find searches that
 * sorted order, so no entry may be added afterwards. The names themselves stay reachable through
 * files_, which replays the source on request.
 */
#include "cls_pred/evaluation/label_index.h"

#include <algorithm>

#include "cls_pred/common/csv.h"
#include "cls_pred/common/key_hash.h"
#include "cls_pred/evaluation/results_table.h"

namespace cls_pred {
namespace {

constexpr std::uint64_t second_seed = 0x5bd1e9955bd1e995ULL;

}  // namespace

std::uint32_t class_names::id(const std::string& name) {
  // The size before insertion is the new name's number and also its index in names_, so both
  // containers must grow together.
  const auto [at, added] = ids_.try_emplace(name, static_cast<std::uint32_t>(names_.size()));
  if (added) names_.push_back(name);
  return at->second;
}

std::optional<std::uint32_t> class_names::find(const std::string& name) const {
  const auto at = ids_.find(name);
  if (at == ids_.end()) return std::nullopt;
  return at->second;
}

void label_index::add(const std::string& file, const std::string& label) {
  entries_.push_back({key_hash(file), static_cast<std::uint32_t>(key_hash(file, second_seed) >> 32), classes_.id(label)});
}

void label_index::sort_keeping_first(bool repeats) {
  const auto key_less = [](const entry& x, const entry& y) { return x.a != y.a ? x.a < y.a : x.b < y.b; };
  // Without repeats the order of equals does not matter, and an in-place sort needs no second copy.
  if (repeats)
    std::stable_sort(entries_.begin(), entries_.end(), key_less);
  else
    std::sort(entries_.begin(), entries_.end(), key_less);
  // unique keeps the first of each equal run, which after the stable sort is the label given
  // first.
  entries_.erase(std::unique(entries_.begin(), entries_.end(),
                             [](const entry& x, const entry& y) { return x.a == y.a && x.b == y.b; }),
                 entries_.end());
}

label_index label_index::read(const std::string& path) {
  label_index index;
  index.entries_.reserve(csv_row_bound(path));
  for_each_label(path, [&](const std::string& file, const std::string& label) { index.add(file, label); });
  index.sort_keeping_first(false);  // for_each_label refused a file labelled twice
  // The path is captured by value because the closure outlives this call; each visit reads the
  // file again.
  index.files_ = [path](const std::function<void(const std::string&)>& visit) {
    for_each_label(path, [&](const std::string& file, const std::string&) { visit(file); });
  };
  return index;
}

label_index label_index::of(const labels_list& labels) {
  label_index index;
  for (const auto& [file, label] : labels) index.add(file, label);
  index.sort_keeping_first(true);
  index.files_ = [labels](const std::function<void(const std::string&)>& visit) {
    for (const auto& l : labels) visit(l.first);
  };
  return index;
}

std::optional<std::uint32_t> label_index::find(const std::string& file) const {
  // The hashes and the ordering must match those used in add and sort_keeping_first, or the binary
  // search misses; cls takes no part.
  const entry key{key_hash(file), static_cast<std::uint32_t>(key_hash(file, second_seed) >> 32), 0};
  const auto at = std::lower_bound(entries_.begin(), entries_.end(), key, [](const entry& x, const entry& y) {
    return x.a != y.a ? x.a < y.a : x.b < y.b;
  });
  if (at == entries_.end() || at->a != key.a || at->b != key.b) return std::nullopt;
  return at->cls;
}

}  // namespace cls_pred
