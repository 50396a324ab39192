/*
 * Turns Ctrl-C into a stop request, and an interrupted run into a message and exit status. The
 * handler does nothing but call request_stop, and SA_RESTART lets restartable system calls resume
 * after the signal.
 */
#include "interrupt.h"

#include <csignal>
#include <cstring>
#include <iostream>

namespace cli {
namespace {

extern "C" void on_sigint(int) { cls_pred::request_stop(); }

}  // namespace

void install_interrupt_handler() {
  struct sigaction action {};
  action.sa_handler = on_sigint;
  sigemptyset(&action.sa_mask);
  action.sa_flags = SA_RESETHAND | SA_RESTART;  // the second Ctrl-C gets the default action
  if (sigaction(SIGINT, &action, nullptr) != 0)
    throw cls_pred::error(std::string("cannot install the SIGINT handler: ") + std::strerror(errno));
}

int interrupted_exit(const cls_pred::interrupted& e) {
  std::cerr << "cls_pred: " << e.what() << "\n";
  return 128 + SIGINT;
}

}  // namespace cli
