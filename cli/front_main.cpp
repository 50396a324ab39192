// cls_pred, the command people call. The commands over a run's reports (merge, eval, tune) run
// here, in a binary that loads no image or network library: the full tool's libraries (OpenCV
// with the codecs, GUI and video libraries it pulls in, oneDNN, protobuf) are about 80 MB resident
// before main and take a large part of a second to load. Every other command is the full tool's,
// which this binary becomes (exec: the same process, arguments and exit status).
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <iostream>
#include <string>
#include <vector>

#include "eval_command.h"
#include "merge_command.h"
#include "tool_main.h"

namespace {

// oneDNN's OpenMP threads spin at the end of every layer waiting for the slowest of their team.
// On a machine that other work keeps busy, a thread that lost its core holds the others spinning
// through its time slices: at a load of 50 on 15 cores SqueezeNet's passes on 15 threads ran under
// 5 images/s spinning and 70 to 80 asleep. There they wait asleep, unless the user chose a policy.
void wait_asleep_on_a_busy_machine() {
  if (std::getenv("OMP_WAIT_POLICY") || std::getenv("GOMP_SPINCOUNT")) return;
  double load = 0;
  const long cores = ::sysconf(_SC_NPROCESSORS_ONLN);
  if (::getloadavg(&load, 1) == 1 && cores > 0 && load >= 0.5 * static_cast<double>(cores))
    ::setenv("OMP_WAIT_POLICY", "passive", 0);
}

int run_full_tool(char** argv) {
  // The full tool has a fixed place beside this binary (the same in the build tree and the
  // installed one); without this binary's own path there is no safe place to look.
  std::error_code ec;
  const auto self = std::filesystem::read_symlink("/proc/self/exe", ec);
  if (ec || !self.is_absolute()) {
    std::cerr << "cls_pred: error: cannot find the part of the tool that runs networks: /proc/self/exe: "
              << (ec ? ec.message() : "not an absolute path") << "\n";
    return 1;
  }
  const std::string path = (self.parent_path() / CLS_PRED_FULL_TOOL).lexically_normal().string();
  wait_asleep_on_a_busy_machine();  // read by OpenMP as the full tool starts
  ::execv(path.c_str(), argv);
  std::cerr << "cls_pred: error: cannot start " << path << ", the part of the tool that runs networks: "
            << std::strerror(errno) << " (the installation is incomplete)\n";
  return 1;
}

}  // namespace

int main(int argc, char** argv) {
  const std::string command = argc > 1 ? argv[1] : "";
  const std::vector<std::string> rest(argv + std::min(argc, 2), argv + argc);
  if (command == "merge") return cli::run_guarded([&] { return cli::merge_command(rest); });
  if (command == "eval") return cli::run_guarded([&] { return cli::eval_command(rest); });
  if (command == "tune") return cli::run_guarded([&] { return cli::tune_command(rest); });
  return run_full_tool(argv);
}
