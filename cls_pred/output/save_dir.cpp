/*
 * Works out where a run writes. run_save_dir and get_pred_save_dir share result_dir_of and the
 * shard's folder name, so they agree on the path, but only the second touches the disk.
 */
#include "cls_pred/output/save_dir.h"

#include "cls_pred/cls_pred.h"
#include "cls_pred/common/paths.h"
#include "cls_pred/output/shard_dir.h"

namespace cls_pred {

std::string result_dir(const std::string& pred_dir, const std::optional<std::string>& img_dir) {
  if (!img_dir) return pred_dir;
  auto paths = path_split(*img_dir);
  if (paths.second.empty()) paths = path_split(paths.first);  // "a/b/" names b; done once only
  return path_join(pred_dir, paths.second);
}

bool resume_on(const args& a) { return a.has(resume_field) && a.is_on(resume_field); }

namespace {

std::string result_dir_of(const args& a) {
  const auto pred_dir = a.get_text("pred_dir");
  if (!pred_dir) throw error("the result directory is not set: give --pred_dir (option 'pred_dir')");
  return result_dir(*pred_dir, a.get_text("img_dir"));
}

}  // namespace

std::string run_save_dir(const args& a) {
  const std::string dir = result_dir_of(a);
  const auto s = shard_from_args(a);
  return s ? path_join(dir, shard_folder_name(*s)) : dir;
}

// Has a side effect beyond returning a path: without resume, a sharded run's folder is deleted on
// each call, so calling it again after results are written there would lose them.
std::string cls_pred::get_pred_save_dir() {
  std::string save_dir = result_dir_of(_args);
  // A resumed shard continues in its folder; a new one replaces it.
  if (const auto s = shard_from_args(_args))
    save_dir = resume_on(_args) ? path_join(save_dir, shard_folder_name(*s)) : fresh_shard_dir(save_dir, *s);
  // Needed after fresh_shard_dir, which removes the folder itself and not just its content.
  ensure_dir(save_dir);
  return save_dir;
}

}  // namespace cls_pred
