#pragma once
/// Ctrl-C for the tool: the first SIGINT asks the batch run to stop after the current image (the
/// reports are closed with the rows so far) and the tool exits with 130; a second one ends the
/// process at once, as the default action does.
#include "cls_pred/batch/stop.h"

namespace cli {

/// Installs the SIGINT handler; throws cls_pred::error when it cannot.
void install_interrupt_handler();

/// The exit status of a run that was interrupted: 128 + SIGINT, as shells report it.
int interrupted_exit(const cls_pred::interrupted& e);

}  // namespace cli
