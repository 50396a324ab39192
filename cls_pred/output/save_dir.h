#pragma once
/// The result directory of a run (get_pred_save_dir's rule).
#include <optional>
#include <string>

namespace cls_pred {

/// `pred_dir` joined with the last component of `img_dir` (trailing separators ignored once);
/// `pred_dir` itself without an `img_dir`.
std::string result_dir(const std::string& pred_dir, const std::optional<std::string>& img_dir);

}  // namespace cls_pred
