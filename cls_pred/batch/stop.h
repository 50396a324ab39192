#pragma once
/// A process-wide request to stop the batch run early (Ctrl-C in the command-line tool). The run
/// checks it once per file, so a stop takes at most one image; the reports are then closed with
/// the rows written so far.
#include <string>

#include "cls_pred/errors.h"

namespace cls_pred {

/// The run ended early because a stop was requested.
struct interrupted : error {
  using error::error;
};

/// Asks the running (or next) batch run to stop. Async-signal-safe: a lock-free atomic store.
void request_stop() noexcept;

/// Throws `interrupted` when a stop is pending, naming how far the run got (`done` of `total`
/// files), and clears the request: one request stops one run.
void stop_if_requested(std::size_t done, std::size_t total);

}  // namespace cls_pred
