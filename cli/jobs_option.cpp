/*
 * Reads the worker count from --jobs, or works one out from cores and memory, and stores it in the
 * predictor.
 */
#include "jobs_option.h"

#include <algorithm>
#include <cctype>
#include <cstdint>

#include "cls_pred/batch/parallel_run.h"
#include "cls_pred/batch/worker_memory.h"
#include "tool_options.h"

namespace cli {
namespace {

int jobs_number(const std::string& t) {
  const bool digits =
      !t.empty() && t.size() <= 4 && std::all_of(t.begin(), t.end(), [](unsigned char c) { return std::isdigit(c); });
  // At most 4 digits reach stoi, so it cannot overflow. Text that is empty, signed or longer
  // becomes 0 and fails the range check; "0008" gives 8.
  const int n = digits ? std::stoi(t) : 0;
  if (n < 1 || n > cls_pred::max_jobs)
    usage_failure("argument --jobs: expected a number of workers from 1 to " + std::to_string(cls_pred::max_jobs) +
                  ", got '" + t + "'");
  return n;
}

}  // namespace

std::optional<int> take_jobs_option(std::vector<std::string>& args) {
  std::optional<int> jobs;
  // Each value is checked, and the last one wins.
  for (const auto& value : take_option(args, "jobs", "N")) jobs = jobs_number(value);
  return jobs;
}

void set_jobs(cls_pred::cls_pred& predictor, std::optional<int> jobs) {
  const int n = jobs ? *jobs : cls_pred::jobs_that_fit_memory(predictor, cls_pred::usable_cores());
  predictor.set_arg(cls_pred::jobs_field, std::int64_t{n});
}

}  // namespace cli
