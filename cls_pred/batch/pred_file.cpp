// The batch run: every image of the image directory (".jpg" unless option image_ext names other
// endings) through pred_img, with reports and optional marked images. Every step goes through
// the object so derived classes can change it.
#include "cls_pred/batch/file_turn.h"
#include "cls_pred/batch/image_listing.h"
#include "cls_pred/batch/parallel_run.h"
#include "cls_pred/batch/report_files.h"
#include "cls_pred/batch/results_rows.h"
#include "cls_pred/batch/run_checks.h"
#include "cls_pred/batch/run_lines.h"
#include "cls_pred/batch/run_stats.h"
#include "cls_pred/batch/shard.h"
#include "cls_pred/batch/stop.h"
#include "cls_pred/cls_pred.h"
#include "cls_pred/network/input_settings.h"
#include "cls_pred/output/save_dir.h"
#include "cls_pred/prediction/image_package.h"
#include "cls_pred/setup/clock.h"

namespace cls_pred {

void cls_pred::pred_file() {
  const int jobs = jobs_from_args(_args);  // a wrong value fails before anything is touched
  check_run_options(_args, own_image_package());
  const std::vector<std::string> endings = read_input_settings(_args).image_endings;
  const std::size_t top_k = results_k(_args, _model_class.size());
  for (const auto& line : switch_warnings(_args)) log_warning("{}", line);
  for (const auto& name : classes_without_threshold(_model_class, _model_confidence))
    log_warning("class '{}' has no threshold and there is no default: it can never be found", name);
  init_caffe();

  const auto img_dir_opt = _args.get_text("img_dir");
  if (!img_dir_opt) throw error("the image directory is not set: give --img_dir (option 'img_dir')");
  const std::string img_dir = *img_dir_opt;
  log_info("Predicting images in {}", img_dir);

  _save_dir = get_pred_save_dir();
  report_files reports(*_save_dir, _model_class,
                       results_csv_on(_args) ? std::optional(results_header(top_k)) : std::nullopt);
  run_stats stats;

  const image_listing listing = list_images(img_dir, endings);
  std::vector<std::string> names = listing.names;  // in the listing's own order; sorting is the host's
  keep_shard_names(names, _args);  // a sharded run keeps only its own share of the folder
  const std::size_t num = names.size();
  log_info("Found {} jpg files", num);
  if (listing.names.empty())
    log_warning("no {} image in {}{}", endings_text(endings), img_dir, listing.skipped.empty() && !listing.folders
                                                      ? ": the folder is empty"
                                                      : "; skipped " + skipped_text(listing));
  pred_file_startup(img_dir, names);
  if (names.size() != num)
    throw error(fmt::format("pred_file_startup changed the number of image names from {} to {}; it may only reorder them",
                            num, names.size()));

  // Everything after a file's prediction: the same steps, in input order on this thread, for the
  // sequential run and the parallel one (which reads and predicts ahead on workers).
  const auto finish = [&](std::size_t i, file_outcome& f) {
    cv::Mat& im_inp = f.im_inp;
    const pred_record& record = f.record;
    if (!record.result_dets) {
      reports.add_results_row(
          failed_results_row(names[i], im_inp.empty() ? unreadable_status : prediction_error_status, top_k));
      if (log_enabled(log_level::error)) log_error("{}", failed_line(i + 1, num, names[i]));
      return;
    }
    const det_dict& dets = *record.result_dets;
    const det_dict& marks = record.mark_dets;

    after_pred_file(dets);
    const auto tm_result = record.tm_pred.values();
    const double tm_pred = tm_result[0];
    stats.add(tm_pred);

    const double t = clock_seconds();
    log_debug("");
    log_debug("{}", save_banner);
    log_debug("");
    const std::string result_text = get_pred_result_text(dets, im_inp);
    const std::string file_prefix = get_pred_file_prefix(dets, im_inp, result_text);
    const std::string name = file_prefix + names[i];
    if (_args.is_on("save_img")) save_img(dets, im_inp.clone(), name, "pred");
    if (_args.is_on("save_mark")) save_img(marks, im_inp.clone(), name, "mark");
    const double tm_save = clock_seconds() - t;

    const double tm = f.tm_imread + tm_pred + tm_save;
    reports.add_tm_row(tm_row(names[i], tm, f.tm_imread, tm_save, tm_result));
    reports.add_detail_row(detail_row(names[i], result_text, _model_class, marks));
    reports.add_results_row(results_row(names[i], result_text, record, top_k));
    // The line is built only when it is logged: at 20,000 files a second it is not free.
    if (log_enabled(log_level::info)) log_info("{}", progress_line(i + 1, num, names[i], result_text, tm_pred));
  };
  file_steps steps;
  steps.num = num;
  file_turn turn(names);  // an error ending the run is logged with its file first (batch/file_turn.h)
  steps.start = [&](std::size_t i) {
    turn.end();  // a stop between two files belongs to neither
    stop_if_requested(i, num);  // Ctrl-C and other stop requests (batch/stop.h): keep once per file
    turn.begin(i);
  };
  steps.img_file = [&](std::size_t i) { return path_join(img_dir, bare_name(names[i], "image name")); };
  steps.finish = finish;

  if (jobs > 1 && workers_may_predict(*this, jobs)) {
    run_files_parallel(*this, steps, jobs);
  } else {
    for (std::size_t i = 0; i < num; ++i) {
      steps.start(i);
      const std::string img_file = steps.img_file(i);
      before_pred_file(img_file);
      file_outcome f = read_image_file(img_file);
      f.record = pred_img(f.im_inp);
      finish(i, f);
    }
  }
  turn.end();

  const run_summary summary = stats.summary();
  pred_file_teardown();
  std::vector<std::string> lines = summary_lines(summary);
  for (auto& extra : get_summary_text_lines()) lines.push_back(std::move(extra));
  for (const auto& line : lines) {
    reports.add_summary_line(line);
    log_info("{}", line);
  }
  reports.close();
  if (_args.has(report_field) && _args.is_on(report_field)) write_report_page();
}

}  // namespace cls_pred
