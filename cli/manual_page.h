#pragma once
/// The manual page cls_pred(1), in roff for man(1), from the tool's option and command tables.
#include <string>

namespace cli {

/// The page; `full_tool` is where the tool's part that runs networks lives, relative to the
/// installation's prefix (libexec/cls_pred/cls_pred_full).
std::string manual_page(const std::string& version, const std::string& full_tool);

}  // namespace cli
