#pragma once
/// The tool's --jobs N: how many workers the run reads and predicts with.
#include <optional>
#include <string>
#include <vector>

#include "cls_pred/cls_pred.h"

namespace cli {

/// Takes --jobs N (or --jobs=N) out of `predictor_args`; nullopt without it. N must be a whole
/// number from 1 to 4096, else a usage error.
std::optional<int> take_jobs_option(std::vector<std::string>& predictor_args);

/// Sets the predictor's `jobs` field (1 keeps the sequential run). Without --jobs: the number of
/// cores the process may run on, or fewer when that many copies of the network (loaded here to
/// measure it) would not fit in half the available memory.
void set_jobs(cls_pred::cls_pred& predictor, std::optional<int> jobs);

}  // namespace cli
