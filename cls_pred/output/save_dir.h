#pragma once
/// The result directory of a run (get_pred_save_dir's rule).
#include <optional>
#include <string>

#include "cls_pred/setup/args.h"

namespace cls_pred {

/// Setting, through `set_arg` (absent in a parse): resume "True" continues the run recorded in
/// the result folder, so that folder (a shard's too) is kept as it is.
inline constexpr const char* resume_field = "resume";

/// True when the options ask to continue the run recorded in the result folder.
bool resume_on(const args& a);

/// `pred_dir` joined with the last component of `img_dir` (trailing separators ignored once);
/// `pred_dir` itself without an `img_dir`.
std::string result_dir(const std::string& pred_dir, const std::optional<std::string>& img_dir);

/// Where a run with these options writes: the result directory, or the shard's folder in it.
/// Nothing is created or cleared; an error when pred_dir is not set.
std::string run_save_dir(const args& a);

}  // namespace cls_pred
