/*
 * Connects the library to the running interpreter. A python_host hands log lines to `logging` and
 * reads sys.path and sys.argv, taking the GIL itself in each call so that the caller need not hold
 * it. Installing sets the host and then copies the current logging level into the library's
 * threshold; uninstalling puts the default host and the warning threshold back.
 */
#include "host.h"

#include <algorithm>

#include "convert.h"

namespace cls_pred_py {
namespace {

class python_host : public cp::host_services {
 public:
  python_host()
      : logging_(py::module_::import("logging")),
        debug_(logging_.attr("debug")),
        info_(logging_.attr("info")),
        warning_(logging_.attr("warning")),
        error_(logging_.attr("error")) {}

  // The members are emptied here because they would otherwise be released after the body, when the
  // guard has already given the GIL back.
  ~python_host() override {
    py::gil_scoped_acquire gil;
    logging_ = debug_ = info_ = warning_ = error_ = py::object();
  }

  void log(cp::log_level level, std::string_view message) override {
    py::gil_scoped_acquire gil;
    const py::object& f = level >= cp::log_level::error     ? error_
                          : level >= cp::log_level::warning ? warning_
                          : level >= cp::log_level::info    ? info_
                                                            : debug_;
    f(to_text(std::string(message)));
  }

  std::vector<std::string> module_search_path() override {
    py::gil_scoped_acquire gil;
    return to_texts(py::module_::import("sys").attr("path"), "sys.path");
  }

  std::optional<std::vector<std::string>> process_args() override {
    py::gil_scoped_acquire gil;
    auto sys = py::module_::import("sys");
    // A missing sys.argv gives nullopt, which stays distinct from an empty list.
    if (!py::hasattr(sys, "argv")) return std::nullopt;
    return to_texts(sys.attr("argv"), "sys.argv");
  }

 private:
  py::object logging_, debug_, info_, warning_, error_;
};

}  // namespace

void install_host() {
  cp::set_host(std::make_shared<python_host>());
  sync_log_threshold();
}

void uninstall_host() {
  cp::set_host(nullptr);
  cp::set_log_threshold(cp::log_level::warning);
}

void sync_log_threshold() {
  auto logging = py::module_::import("logging");
  auto root = logging.attr("root");
  const int effective = root.attr("getEffectiveLevel")().cast<int>();
  const int disabled = root.attr("manager").attr("disable").cast<int>();
  // logging.disable(n) silences n and everything below, so the lowest level that passes is n + 1:
  // root level 20 with disable 30 gives max(20, 31) = 31.
  cp::set_log_threshold(static_cast<cp::log_level>(std::max(effective, disabled + 1)));
}

}  // namespace cls_pred_py
