#pragma once
// What every binary of the tool does around its commands: errors to stderr and exit statuses.
#include <functional>

namespace cli {

/// Runs `command` and turns what it throws into the tool's messages and exit statuses: a usage
/// error prints the usage (2), an interrupt says so (130), any other error one line (1).
int run_guarded(const std::function<int()>& command);

}  // namespace cli
