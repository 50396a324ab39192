// The batch run: every image of the image directory (".jpg" unless option image_ext names other
// endings) through pred_img, with reports and optional marked images. Every step goes through
// the object so derived classes can change it.
#include <algorithm>
#include <utility>
#include <filesystem>
#include <set>
#include <system_error>

#include "cls_pred/batch/file_turn.h"
#include "cls_pred/batch/finished_rows.h"
#include "cls_pred/batch/image_listing.h"
#include "cls_pred/batch/input_options.h"
#include "cls_pred/batch/parallel_run.h"
#include "cls_pred/batch/report_files.h"
#include "cls_pred/batch/results_rows.h"
#include "cls_pred/batch/run_checks.h"
#include "cls_pred/batch/run_lines.h"
#include "cls_pred/batch/run_record.h"
#include "cls_pred/batch/run_stats.h"
#include "cls_pred/batch/shard.h"
#include "cls_pred/batch/stop.h"
#include "cls_pred/batch/video_frames.h"
#include "cls_pred/cls_pred.h"
#include "cls_pred/common/clock.h"
#include "cls_pred/common/paths.h"
#include "cls_pred/network/input_settings.h"
#include "cls_pred/output/row_names.h"
#include "cls_pred/prediction/image_package.h"

namespace cls_pred {
namespace {

/// The marked images an earlier run wrote, by the default file prefix (the result text and "_")
/// of its report rows; a file by any other name is not the run's and stays.
void remove_marked_images(const std::string& save_dir, const run_record& before, const finished_rows& rows) {
  namespace fs = std::filesystem;
  std::size_t removed = 0;
  for (const char* suffix : {"pred", "mark"}) {
    const std::string field = std::string("save_") + (suffix == std::string("pred") ? "img" : "mark");
    if (!before.options.has(field) || !before.options.is_on(field)) continue;
    const std::string dir = path_join(save_dir, std::string("images_") + suffix);
    for (const auto& f : rows.files) {
      if (!f.predicted) continue;
      const std::string path = path_join(dir, marked_image_name(f.result_text + "_", f.name));
      std::error_code ec;
      if (fs::is_regular_file(fs::symlink_status(path, ec)) && fs::remove(path, ec)) ++removed;
    }
  }
  if (removed) log_info("Removed {} marked images of the earlier run in {}", removed, save_dir);
}

/// What a run does with what an earlier one left in its result folder.
struct earlier_run {
  std::optional<finished_rows> finished;  ///< resuming: the files the earlier run finished
  bool complete = false;                  ///< resuming a run that finished: nothing to do
};

/// What an earlier run left in `save_dir`. Resuming: its finished rows, nothing when it
/// completed, a fresh start when there is none; a run recorded with other options is refused.
/// Otherwise: a warning when it was over another folder, and its marked images cleared, so that
/// the folder ends up holding this run's pictures only.
earlier_run take_over(const std::string& save_dir, const run_record& now, bool resume, std::size_t num_classes,
                      bool with_results) {
  if (resume) {
    const auto before = read_run_record(save_dir);
    switch (check_resumable(before, now, save_dir)) {
      case resume_step::start:
        log_info("Nothing to resume in {} (no {}): starting the run", save_dir, run_file_name);
        return {};
      case resume_step::complete:
        log_info("Nothing to resume in {}: its run is complete ({} files, {} failed)", save_dir, before->listed,
                 before->failed);
        return {std::nullopt, true};
      case resume_step::continue_: break;
    }
    finished_rows rows = read_finished_rows(save_dir, num_classes, with_results);
    cut_reports(save_dir, rows);
    log_info("Resuming the run in {}: {} files finished before", save_dir, rows.files.size());
    return {std::move(rows), false};
  }
  std::optional<run_record> before;
  try {
    before = read_run_record(save_dir);
  } catch (const error& e) {
    log_warning("{}; the earlier results are replaced", e.what());
  }
  if (!before) return {};
  if (before->img_dir != now.img_dir)
    log_warning("{} held the results of a run over {}; this run over {} replaces them", save_dir, before->img_dir,
                now.img_dir);
  try {
    std::error_code ec;
    const bool had_results = std::filesystem::exists(path_join(save_dir, results_file_name), ec);
    remove_marked_images(save_dir, *before, read_finished_rows(save_dir, num_classes, had_results));
  } catch (const error& e) {
    log_warning("the marked images of the earlier run are left as they are: {}", e.what());
  }
  return {};
}

/// A hook may reorder names; one that puts others in their place would reach other paths.
void check_same_names(std::vector<std::string> listed, std::vector<std::string> names) {
  std::sort(listed.begin(), listed.end());
  std::sort(names.begin(), names.end());
  const auto [a, b] = std::mismatch(listed.begin(), listed.end(), names.begin());
  if (a != listed.end())
    throw error(fmt::format("pred_file_startup put image name '{}' in place of '{}'; it may only reorder them", *b, *a));
}

bool exists_at(const std::string& path) {
  std::error_code ec;
  return std::filesystem::exists(path, ec);
}

}  // namespace

void cls_pred::pred_file() {
  const int jobs = jobs_from_args(_args);  // a wrong value fails before anything is touched
  check_run_options(_args, own_image_package());
  const input_options inputs = read_input_options(_args);
  const std::vector<std::string>& endings = inputs.image_endings;
  const std::size_t top_k = results_k(_args, _model_class.size());
  const photo_reading reading = photo_reading_of(_args);
  warn_run_settings(_args, _model_class, _model_confidence);
  init_caffe();

  const auto img_dir_opt = _args.get_text("img_dir");
  if (!img_dir_opt) throw error("the image directory is not set: give --img_dir (option 'img_dir')");
  const std::string img_dir = *img_dir_opt;
  log_info("Predicting images in {}", img_dir);

  _save_dir = get_pred_save_dir();
  run_record record = new_run_record(_args, img_dir, *_save_dir);
  if (_caffe_net) record.engine = _caffe_net->engine();  // the one that loaded it (onnx where native could not)
  const double started = clock_seconds();
  const earlier_run earlier = take_over(*_save_dir, record, resume_on(_args), _model_class.size(), results_csv_on(_args));
  if (earlier.complete) return;
  const auto& finished = earlier.finished;
  // Runs that may meet a video give each row its time in the video (empty for images).
  const bool timed = !inputs.video_endings.empty();
  report_files reports(*_save_dir, _model_class,
                       results_csv_on(_args) ? std::optional(results_header(top_k, timed)) : std::nullopt,
                       finished.has_value());
  run_stats stats;

  // A sharded run holds only its own share of the folder's names.
  image_listing listing = list_inputs(img_dir, inputs, shard_names(_args));
  std::vector<std::string> names = std::move(listing.names);  // in the listing's own order; sorting is the host's
  const std::size_t num = names.size();
  log_info("Found {} jpg files", num);
  if (names.empty() && !listing.left_out)
    log_warning("no {} image in {}{}", endings_text(endings), img_dir, listing.skipped.empty() && !listing.folders
                                                      ? ": the folder is empty"
                                                      : "; skipped " + skipped_text(listing));
  for (const auto& note : listing_notes(listing)) log_warning("{}", note);
  for (const auto& note : video_notes(listing)) log_info("{}", note);
  const std::vector<std::string> listed = inputs.nested() ? names : std::vector<std::string>{};
  pred_file_startup(img_dir, names);
  if (names.size() != num)
    throw error(fmt::format("pred_file_startup changed the number of image names from {} to {}; it may only reorder them",
                            num, names.size()));
  // Names with folders or absolute paths are safe only as the listing made them.
  if (inputs.nested()) check_same_names(listed, names);

  // A resumed run goes on with the files not finished before; the summary covers them all.
  const std::size_t total = num;
  std::size_t first = 0;
  if (finished) {
    std::set<std::string> done;
    for (const auto& f : finished->files) {
      done.insert(f.name);
      if (f.predicted) stats.add(f.tm_pred);
      ++(f.predicted ? record.predicted : record.failed);
    }
    names.erase(std::remove_if(names.begin(), names.end(), [&](const std::string& n) { return done.count(n) > 0; }),
                names.end());
    first = total - names.size();
  }
  record.listed = total;
  write_run_record(*_save_dir, record);
  video_frames videos(listing.videos, names);  // decoders of the videos, for the frames still to read

  const auto steps_img_file = [&](std::size_t i) { return input_path(img_dir, names[i], inputs.nested()); };
  // Everything after a file's prediction: the same steps, in input order on this thread, for the
  // sequential run and the parallel one (which reads and predicts ahead on workers).
  const auto timed_row = [&](std::vector<std::string> row, std::size_t i) {
    if (timed) {
      const auto t = videos.time_of(names[i]);
      row.push_back(t ? fmt::format("{:.6f}", *t) : "");
    }
    return row;
  };
  std::set<std::string> failures_logged;
  bool auto_suggested = false;  // once a run
  const auto finish = [&](std::size_t i, file_outcome& f) {
    cv::Mat& im_inp = f.im_inp;
    if (!auto_suggested && f.jpeg && suggests_auto_scale(im_inp.size(), reading)) {
      auto_suggested = true;
      log_info("{} ({}x{}) is at least 4 times the size the network's input is sampled from: decode_scale auto "
               "(--decode_scale auto) reads such JPEGs at 1/2, 1/4 or 1/8 by DCT scaling, faster and without the "
               "aliasing of resizing the whole photo",
               names[i], im_inp.cols, im_inp.rows);
    }
    const pred_record& pred = f.record;
    if (!pred.result_dets) {
      const std::string status = !f.failure.empty()                             ? f.failure
                                 : !im_inp.empty()                              ? prediction_error_status
                                 : inputs.list_file && !exists_at(steps_img_file(i)) ? missing_status
                                                                                     : unreadable_status;
      // A video that ended early fails each frame left; the log says so once.
      if (!f.failure.empty() && failures_logged.insert(f.failure).second) log_error("{}: {}", names[i], f.failure);
      reports.add_results_row(timed_row(failed_results_row(names[i], status, top_k), i));
      ++record.failed;
      if (log_enabled(log_level::error)) log_error("{}", failed_line(first + i + 1, total, names[i]));
      return;
    }
    ++record.predicted;
    const det_dict& dets = *pred.result_dets;
    const det_dict& marks = pred.mark_dets;

    after_pred_file(dets);
    const auto tm_result = pred.tm_pred.values();
    const double tm_pred = tm_result[0];
    stats.add(tm_pred);

    const double t = clock_seconds();
    log_debug("");
    log_debug("{}", save_banner);
    log_debug("");
    const std::string result_text = get_pred_result_text(dets, im_inp);
    const std::string file_prefix = get_pred_file_prefix(dets, im_inp, result_text);
    const std::string name = marked_image_name(file_prefix, names[i]);  // file_prefix + names[i] for a bare name
    if (_args.is_on("save_img")) save_img(dets, im_inp.clone(), name, "pred");
    if (_args.is_on("save_mark")) save_img(marks, im_inp.clone(), name, "mark");
    const double tm_save = clock_seconds() - t;

    const double tm = f.tm_imread + tm_pred + tm_save;
    reports.add_tm_row(tm_row(names[i], tm, f.tm_imread, tm_save, tm_result));
    reports.add_detail_row(detail_row(names[i], result_text, _model_class, marks));
    reports.add_results_row(timed_row(results_row(names[i], result_text, pred, top_k), i));
    // The line is built only when it is logged: at 20,000 files a second it is not free.
    if (log_enabled(log_level::info)) log_info("{}", progress_line(first + i + 1, total, names[i], result_text, tm_pred));
  };
  file_steps steps;
  steps.num = names.size();
  file_turn turn(names);  // an error ending the run is logged with its file first (batch/file_turn.h)
  steps.start = [&](std::size_t i) {
    turn.end();  // a stop between two files belongs to neither
    stop_if_requested(first + i, total);  // Ctrl-C and other stop requests (batch/stop.h): keep once per file
    turn.begin(i);
  };
  steps.img_file = steps_img_file;
  // A worker or two more than the workers' decodes: the calling thread finishes files in order.
  image_recycler recycled(static_cast<std::size_t>(std::max(jobs, 1)) + 2);
  steps.read = [&](std::size_t i, const std::string& img_file) {
    return videos.holds(names[i]) ? videos.take(names[i]) : read_image_file(img_file, reading, recycled.take());
  };
  // Without the per-image lines the host may show where the run stands instead.
  const bool report_progress = !log_enabled(log_level::info);
  const double files_started = clock_seconds();
  steps.finish = [&](std::size_t i, file_outcome& f) {
    finish(i, f);
    recycled.give(std::move(f.im_inp));  // kept only if no hook holds it
    if (report_progress) host().progress({first + i + 1, total, first, clock_seconds() - files_started});
  };

  if (jobs > 1 && workers_may_predict(*this, jobs)) {
    run_files_parallel(*this, steps, jobs);
  } else {
    for (std::size_t i = 0; i < names.size(); ++i) {
      steps.start(i);
      const std::string img_file = steps.img_file(i);
      before_pred_file(img_file);
      file_outcome f = steps.read(i, img_file);
      if (f.failure.empty()) f.record = pred_img(f.im_inp);
      steps.finish(i, f);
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
  record.ended = utc_now();
  record.seconds = clock_seconds() - started;
  record.completed = true;
  write_run_record(*_save_dir, record);
  if (_args.has(report_field) && _args.is_on(report_field)) write_report_page();
}

}  // namespace cls_pred
