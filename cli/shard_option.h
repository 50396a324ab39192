#pragma once
/// The tool's --shard I/N, or the shard of a Slurm array task when the option is absent.
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "cls_pred/batch/shard.h"
#include "cls_pred/cls_pred.h"

namespace cli {

using env_lookup = std::function<const char*(const char*)>;

/// "I/N" with 0 <= I < N; anything else throws a usage error naming `source`.
cls_pred::shard parse_shard_text(const std::string& text, const std::string& source);

/// Takes --shard I/N (or --shard=I/N) out of `predictor_args`. Without it, a Slurm array task's
/// SLURM_ARRAY_TASK_ID and SLURM_ARRAY_TASK_COUNT give the shard; otherwise the run is unsharded.
std::optional<cls_pred::shard> take_shard_option(std::vector<std::string>& predictor_args,
                                                 const env_lookup& getenv = [](const char* n) { return std::getenv(n); });

/// Sets the predictor's shard fields.
void set_shard(cls_pred::cls_pred& predictor, const std::optional<cls_pred::shard>& shard);

}  // namespace cli
