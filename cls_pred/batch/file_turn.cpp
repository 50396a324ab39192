#include "cls_pred/batch/file_turn.h"

#include "cls_pred/common/host.h"

namespace cls_pred {

file_turn::~file_turn() {
  if (!current_ || std::uncaught_exceptions() <= exceptions_) return;
  try {
    log_error("the run ended at {}/{} {}", *current_ + 1, names_.size(), names_[*current_]);
  } catch (...) {  // a failing log must not end the process while an error unwinds
  }
}

}  // namespace cls_pred
