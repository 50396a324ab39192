#pragma once
/// The tool's --jobs N: how many workers the run reads and predicts with.
#include <string>
#include <vector>

#include "cls_pred/cls_pred.h"

namespace cli {

/// Takes --jobs N (or --jobs=N) out of `predictor_args`; without it, the number of cores the
/// process may run on. N must be a whole number from 1 to 4096, else a usage error.
int take_jobs_option(std::vector<std::string>& predictor_args);

/// Sets the predictor's `jobs` field (1 keeps the sequential run).
void set_jobs(cls_pred::cls_pred& predictor, int jobs);

}  // namespace cli
