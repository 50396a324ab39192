#pragma once
// The interpreter as the library's host: log lines to the root logger, sys.argv, sys.path.
#include <pybind11/pybind11.h>

namespace cls_pred_py {

namespace py = pybind11;

/// Installs the interpreter as the library's host. Called once at module load.
void install_host();
/// Restores the library's default host; run at interpreter exit, while Python still works.
void uninstall_host();

/// Mirrors the root logger's effective level (and logging.disable) into the library's threshold,
/// so lines nobody would see are dropped before they are formatted. Needs the GIL; cheap.
void sync_log_threshold();

/// Call guard of every bound operation: the level may have changed since the last call.
struct log_sync {
  log_sync() { sync_log_threshold(); }
};

}  // namespace cls_pred_py
