/*
 * Works out what a run with the predictor's options would do: it checks the options, loads the
 * network, lists the images and then looks at the record of an earlier run. Bad options therefore
 * throw before the network is loaded.
 */
#include "cls_pred/batch/run_plan.h"

#include <filesystem>
#include <system_error>

#include "cls_pred/batch/finished_rows.h"
#include "cls_pred/batch/input_options.h"
#include "cls_pred/batch/results_rows.h"
#include "cls_pred/batch/run_checks.h"
#include "cls_pred/batch/run_record.h"
#include "cls_pred/batch/shard.h"
#include "cls_pred/cls_pred.h"
#include "cls_pred/common/paths.h"
#include "cls_pred/network/input_settings.h"
#include "cls_pred/output/save_dir.h"
#include "cls_pred/prediction/image_package.h"

namespace cls_pred {

run_plan plan_run(cls_pred& p) {
  const args& a = p._args;
  check_run_options(a, own_image_package());
  const input_options inputs = read_input_options(a);
  warn_run_settings(a, p._model_class, p._model_confidence);
  p.init_caffe();

  run_plan plan;
  const auto img_dir = a.get_text("img_dir");
  if (!img_dir) throw error("the image directory is not set: give --img_dir (option 'img_dir')");
  plan.img_dir = *img_dir;
  plan.save_dir = run_save_dir(a);
  std::error_code ec;
  // With the error code, a folder that cannot be examined counts as absent instead of throwing.
  plan.save_dir_exists = std::filesystem::is_directory(plan.save_dir, ec);

  plan.listing = list_inputs(plan.img_dir, inputs, shard_names(a));
  plan.listed = plan.listing.names.size();

  // Read without resume too, for the earlier image folder, so a damaged run.json stops any plan.
  const auto before = plan.save_dir_exists ? read_run_record(plan.save_dir) : std::nullopt;
  if (before) plan.earlier_img_dir = before->img_dir;
  if (resume_on(a)) {
    run_record now = new_run_record(a, plan.img_dir, plan.save_dir);
    // The record starts with the engine setting; the loaded network's own answer replaces it
    // before the comparison.
    if (p._caffe_net) now.engine = p._caffe_net->engine();
    plan.resume = check_resumable(before, now, plan.save_dir);
    // Without an earlier record finished stays 0; a completed run has its rows counted too.
    if (plan.resume != resume_step::start)
      plan.finished = read_finished_rows(plan.save_dir, p._model_class.size(), results_csv_on(a)).files.size();
  }
  return plan;
}

}  // namespace cls_pred
