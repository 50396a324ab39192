/*
 * Finds out which share of the images this process handles and hands it to the predictor. An
 * explicit --shard wins over the Slurm variables, and both sources pass through parse_shard_text,
 * so the same bounds hold for either.
 */
#include "shard_option.h"

#include <algorithm>
#include <cctype>
#include <cstdlib>

#include "cls_pred/common/host.h"
#include "tool_options.h"

namespace cli {
namespace {

std::optional<std::int64_t> whole_number(const std::string& t) {
  // Eighteen digits fit in 64 bits, so stoll cannot overflow. The digit test also refuses signs
  // and spaces, which stoll would accept.
  if (t.empty() || t.size() > 18 || !std::all_of(t.begin(), t.end(), [](unsigned char c) { return std::isdigit(c); }))
    return std::nullopt;
  return std::stoll(t);
}

}  // namespace

cls_pred::shard parse_shard_text(const std::string& text, const std::string& source) {
  // Split at the first slash: 1/2/3 leaves 2/3 as the count, which is not a number and is refused.
  const auto slash = text.find('/');
  const auto i = slash == std::string::npos ? std::nullopt : whole_number(text.substr(0, slash));
  const auto n = slash == std::string::npos ? std::nullopt : whole_number(text.substr(slash + 1));
  if (!i || !n || *n < 1 || *i >= *n)
    usage_failure(source + ": expected I/N with 0 <= I < N (shard I of N), got '" + text + "'");
  return {*i, *n};
}

std::optional<cls_pred::shard> take_shard_option(std::vector<std::string>& args, const env_lookup& getenv) {
  std::optional<cls_pred::shard> shard;
  // Each --shard given is checked, and the last one counts.
  for (const auto& value : take_option(args, "shard", "I/N")) shard = parse_shard_text(value, "argument --shard");
  if (shard) return shard;

  const char* id = getenv("SLURM_ARRAY_TASK_ID");
  const char* count = getenv("SLURM_ARRAY_TASK_COUNT");
  // One variable without the other is an error, since an unsharded run would repeat the whole
  // folder in each task.
  if (!id && !count) return std::nullopt;
  if (!id || !count)
    usage_failure(std::string(id ? "SLURM_ARRAY_TASK_ID is set but SLURM_ARRAY_TASK_COUNT is not"
                                 : "SLURM_ARRAY_TASK_COUNT is set but SLURM_ARRAY_TASK_ID is not") +
                  "; give the shard with --shard I/N");
  // Task 2 of an array from 0 to 3 becomes 2/4.
  const auto s = parse_shard_text(std::string(id) + "/" + count,
                                  "SLURM_ARRAY_TASK_ID/SLURM_ARRAY_TASK_COUNT (an array from 0 to N-1; else give --shard I/N)");
  // An array job may mean one folder per task; say plainly that only a share of this one runs.
  cls_pred::log_info("Shard {} of {} from SLURM_ARRAY_TASK_ID and SLURM_ARRAY_TASK_COUNT (give --shard I/N, or unset "
                     "them, to choose otherwise)",
                     s.index, s.count);
  return s;
}

void set_shard(cls_pred::cls_pred& predictor, const std::optional<cls_pred::shard>& shard) {
  if (!shard) return;
  predictor.set_arg(cls_pred::shard_index_field, shard->index);
  predictor.set_arg(cls_pred::shard_count_field, shard->count);
}

}  // namespace cli
