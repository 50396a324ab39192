#pragma once
/// A shard of a run (one of N disjoint parts of the image folder) as the options name it, and
/// its own folder under the result directory.
#include <cstdint>
#include <optional>
#include <string>

#include "cls_pred/setup/args.h"

namespace cls_pred {

/// Option fields of a sharded run, set through `set_arg` (absent in a parse: off by default).
inline constexpr const char* shard_index_field = "shard_index";
inline constexpr const char* shard_count_field = "shard_count";

struct shard {
  std::int64_t index = 0;  ///< 0 <= index < count
  std::int64_t count = 1;
  bool operator==(const shard& o) const noexcept { return index == o.index && count == o.count; }
};

/// Throws an error naming `index_name` or `count_name` unless 0 <= index < count and count >= 1.
void check_shard(const shard& s, const std::string& index_name = shard_index_field,
                 const std::string& count_name = shard_count_field);

/// The shard the options ask for, checked; nullopt when neither field is set (an unsharded run).
/// One field without the other, a non-integer or an out-of-range value is an error naming it.
std::optional<shard> shard_from_args(const args& a);

/// "shard-0003-of-0010": the folder of one shard's reports and images under the result directory.
std::string shard_folder_name(const shard& s);
/// `result_dir` joined with the shard's folder, emptied first: a re-run of a shard replaces its
/// own earlier results (stale images included) and nothing of the other shards.
std::string fresh_shard_dir(const std::string& result_dir, const shard& s);
/// The shard a folder name stands for; nullopt for any other name (only the canonical spelling).
std::optional<shard> parse_shard_folder_name(const std::string& name);

}  // namespace cls_pred
