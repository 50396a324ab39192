#pragma once
/// The per-file log lines of a batch run.
#include <cstddef>
#include <string>

#include <fmt/format.h>

namespace cls_pred {

/// "3/120 img_0003.jpg<padded to 50>      Found  0.457s"; long names push the fields right.
inline std::string progress_line(std::size_t i, std::size_t num, const std::string& name,
                                 const std::string& result_text, double tm_pred) {
  return fmt::format("{}/{} {:50} {:>10} {:>6.3f}s", i, num, name, result_text, tm_pred);
}

/// The line of a file whose prediction returned no result.
inline std::string failed_line(std::size_t i, std::size_t num, const std::string& name) {
  return fmt::format("{}/{} {:50} {:>10}", i, num, name, "Failed!");
}

inline constexpr const char* save_banner = "============================ SAVE ============================";

}  // namespace cls_pred
