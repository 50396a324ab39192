/*
 * Runs a command and turns its exceptions into stderr text and an exit status. The std::exception
 * handler comes last, so that the more specific errors reach their own handlers first.
 */
#include "tool_main.h"

#include <iostream>

#include "cls_pred/errors.h"
#include "interrupt.h"
#include "tool_options.h"

namespace cli {

int run_guarded(const std::function<int()>& command) {
  try {
    return command();
  } catch (const cls_pred::interrupted& e) {
    return interrupted_exit(e);
  } catch (const cls_pred::usage_error& e) {
    std::cerr << e.text();
    return e.exit_code();
  } catch (const cls_pred::option_value_error& e) {
    std::cerr << usage_text(e.what());
    return 2;
  } catch (const std::exception& e) {
    std::cerr << "cls_pred: error: " << e.what() << "\n";
    return 1;
  }
}

}  // namespace cli
