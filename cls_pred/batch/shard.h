#pragma once
/// Shards: a run over one of N disjoint parts of the image folder, so many tasks can share it.
/// Which names belong to a shard; the shard itself and its folder are output/shard_dir.h's.
#include <cstdint>
#include <string>
#include <vector>

#include "cls_pred/batch/image_listing.h"
#include "cls_pred/output/shard_dir.h"
#include "cls_pred/setup/args.h"

namespace cls_pred {

/// FNV-1a, 64 bits, over the bytes of `name`: fixed across platforms, builds and runs.
std::uint64_t name_hash(const std::string& name) noexcept;

/// The shard a row's name belongs to among `count` shards: by the hash of the name (a video
/// frame's by its video's).
std::int64_t shard_of_name(const std::string& name, std::int64_t count) noexcept;

/// Keeps, in their order, the names that belong to `s`.
void keep_shard_names(std::vector<std::string>& names, const shard& s);
/// As above with the shard the options ask for; an unsharded run keeps every name.
void keep_shard_names(std::vector<std::string>& names, const args& a);
/// The filter of the names of the shard the options ask for; empty (every name) when unsharded.
name_filter shard_names(const args& a);

}  // namespace cls_pred
