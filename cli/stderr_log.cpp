#include "stderr_log.h"

#include <cstdio>

namespace cli {

std::string log_line(cls_pred::log_level level, std::string_view message) {
  const char* name = "INFO";
  switch (level) {
    case cls_pred::log_level::debug: name = "DEBUG"; break;
    case cls_pred::log_level::info: name = "INFO"; break;
    case cls_pred::log_level::warning: name = "WARNING"; break;
    case cls_pred::log_level::error: name = "ERROR"; break;
  }
  std::string line = std::string(name) + ": ";
  for (char c : message) line += (c == '\n' || c == '\r') ? ' ' : c;
  return line + "\n";
}

void stderr_log::log(cls_pred::log_level level, std::string_view message) {
  const std::string line = log_line(level, message);
  std::fwrite(line.data(), 1, line.size(), stderr);
}

}  // namespace cli
