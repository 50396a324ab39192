/*
 * Splits names into disjoint shards by hashing each name and taking the remainder by the shard
 * count, so separate tasks agree on the split without exchanging anything. Listing filters and
 * lists already built go through the same shard_of_name, which keeps them in agreement.
 */
#include "cls_pred/batch/shard.h"

#include <algorithm>

#include "cls_pred/output/row_names.h"

namespace cls_pred {

std::uint64_t name_hash(const std::string& name) noexcept {
  std::uint64_t h = 0xcbf29ce484222325ull;
  for (const unsigned char c : name) {
    h ^= c;
    h *= 0x100000001b3ull;
  }
  return h;
}

std::int64_t shard_of_name(const std::string& name, std::int64_t count) noexcept {
  // The frames of a video go with it: one shard decodes it, once.
  const auto frame = split_frame_name(name);
  // The remainder is unsigned, so a hash with its top bit set still lands in 0 to count - 1; count
  // must be above zero.
  return static_cast<std::int64_t>(name_hash(frame ? frame->first : name) % static_cast<std::uint64_t>(count));
}

void keep_shard_names(std::vector<std::string>& names, const shard& s) {
  names.erase(std::remove_if(names.begin(), names.end(),
                             [&](const std::string& n) { return shard_of_name(n, s.count) != s.index; }),
              names.end());
}

void keep_shard_names(std::vector<std::string>& names, const args& a) {
  if (const auto s = shard_from_args(a)) keep_shard_names(names, *s);
}

name_filter shard_names(const args& a) {
  const auto s = shard_from_args(a);
  if (!s) return {};
  return [s = *s](const std::string& name) { return shard_of_name(name, s.count) == s.index; };
}

}  // namespace cls_pred
