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

std::string cls_pred::get_pred_save_dir() {
  const auto pred_dir = _args.get_text("pred_dir");
  if (!pred_dir) throw error("the result directory is not set: give --pred_dir (option 'pred_dir')");
  std::string save_dir = result_dir(*pred_dir, _args.get_text("img_dir"));
  if (const auto s = shard_from_args(_args)) save_dir = fresh_shard_dir(save_dir, *s);
  ensure_dir(save_dir);
  return save_dir;
}

}  // namespace cls_pred
