/*
 * Turns the shard options into a checked index and count, and maps that pair to a folder name and
 * back. shard_from_args passes its result through check_shard; parse_shard_folder_name answers
 * nullopt instead of throwing, so it can be tried on arbitrary folder names.
 */
#include "cls_pred/output/shard_dir.h"

#include <algorithm>
#include <cctype>
#include <filesystem>
#include <system_error>

#include <fmt/format.h>

#include "cls_pred/common/paths.h"
#include "cls_pred/errors.h"

namespace cls_pred {

void check_shard(const shard& s, const std::string& index_name, const std::string& count_name) {
  // The count is tested first, so the range in the index message below, 0 to count - 1, is never
  // an empty one.
  if (s.count < 1) throw error(fmt::format("shard count {} ({}) must be at least 1", s.count, count_name));
  if (s.index < 0 || s.index >= s.count)
    throw error(fmt::format("shard index {} ({}) must be from 0 to {} for a shard count of {} ({})", s.index,
                            index_name, s.count - 1, s.count, count_name));
}

std::optional<shard> shard_from_args(const args& a) {
  // A field that is present but holds the value type's first alternative counts as not set.
  const bool has_index = a.has(shard_index_field) && a.get(shard_index_field).index() != 0;
  const bool has_count = a.has(shard_count_field) && a.get(shard_count_field).index() != 0;
  if (!has_index && !has_count) return std::nullopt;
  if (!has_index || !has_count)
    throw error(fmt::format("a sharded run needs both options '{}' and '{}'; only '{}' is set", shard_index_field,
                            shard_count_field, has_index ? shard_index_field : shard_count_field));
  const shard s{a.get_int(shard_index_field), a.get_int(shard_count_field)};
  check_shard(s);
  return s;
}

std::string shard_folder_name(const shard& s) { return fmt::format("shard-{:04}-of-{:04}", s.index, s.count); }

std::string fresh_shard_dir(const std::string& result_dir, const shard& s) {
  const std::string dir = path_join(result_dir, shard_folder_name(s));
  std::error_code ec;
  // A folder that does not exist yet is no error here: remove_all then removes nothing and leaves
  // ec clear.
  std::filesystem::remove_all(dir, ec);
  if (ec) throw error("cannot clear the earlier results of this shard in '" + dir + "': " + ec.message());
  return dir;
}

std::optional<shard> parse_shard_folder_name(const std::string& name) {
  const std::string head = "shard-", middle = "-of-";
  if (name.rfind(head, 0) != 0) return std::nullopt;
  const auto cut = name.find(middle, head.size());
  if (cut == std::string::npos) return std::nullopt;
  const std::string i = name.substr(head.size(), cut - head.size()), n = name.substr(cut + middle.size());
  const auto digits = [](const std::string& t) {
    // The 18-digit limit keeps std::stoll below from throwing on overflow.
    return !t.empty() && t.size() <= 18 && std::all_of(t.begin(), t.end(), [](unsigned char c) { return std::isdigit(c); });
  };
  if (!digits(i) || !digits(n)) return std::nullopt;
  const shard s{std::stoll(i), std::stoll(n)};
  // Formatting the parsed pair again rejects other spellings: "shard-3-of-10" parses as 3 and 10
  // but formats as "shard-0003-of-0010", so it does not match.
  if (s.count < 1 || s.index >= s.count || shard_folder_name(s) != name) return std::nullopt;
  return s;
}

}  // namespace cls_pred
