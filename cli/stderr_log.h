#pragma once
/// The tool's host services: each log message is one line on stderr, level first.
#include <string>
#include <vector>

#include "cls_pred/setup/host.h"

namespace cli {

class stderr_log : public cls_pred::host_services {
 public:
  explicit stderr_log(std::vector<std::string> argv) : argv_(std::move(argv)) {}
  void log(cls_pred::log_level level, std::string_view message) override;
  std::optional<std::vector<std::string>> process_args() override { return argv_; }

 private:
  std::vector<std::string> argv_;
};

/// "INFO: message", with line breaks inside the message turned into spaces so that it stays one line.
std::string log_line(cls_pred::log_level level, std::string_view message);

}  // namespace cli
