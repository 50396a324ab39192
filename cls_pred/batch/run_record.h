#pragma once
/// run.json: what a result folder holds and how it was made. Written when a run starts, completed
/// when it ends; read by the next run (to warn, to clear its stale images, or to resume it).
#include <cstddef>
#include <optional>
#include <string>
#include <vector>

#include "cls_pred/output/save_dir.h"
#include "cls_pred/setup/args.h"

namespace cls_pred {

inline constexpr const char* run_file_name = "run.json";
/// Setting, through `set_arg` (absent in a parse): model_config names the host's configuration
/// file for the record. (resume_field is output/save_dir.h's.)
inline constexpr const char* model_config_field = "model_config";

struct run_record {
  std::string version;
  std::string img_dir, save_dir;  ///< absolute
  std::optional<std::string> prototxt, caffemodel, mean_file, model_config;  ///< absolute
  std::string engine = "caffe";  ///< what loaded the network (records without one: caffe, the only one then)
  std::string decode_scale = "full";  ///< how JPEGs were decoded (records without one: full, the only way then)
  std::string compute_type = "float32";  ///< what engine native computed in (records without one: float32)
  args options;
  std::string started;  ///< ISO 8601 UTC
  std::optional<std::string> ended;
  std::optional<double> seconds;
  std::size_t listed = 0, predicted = 0, failed = 0;
  bool completed = false;
};

/// The record of a run with these options over `img_dir` into `save_dir`, started now.
run_record new_run_record(const args& options, const std::string& img_dir, const std::string& save_dir);

/// The current time as ISO 8601 UTC with seconds: "2026-12-24T15:04:05Z".
std::string utc_now();

/// run.json's text (an object with the record's fields, options in their order).
std::string run_json(const run_record& r);
/// The record in a run.json text; an error names `source` when it is not one.
run_record parse_run_json(const std::string& text, const std::string& source);

/// Writes run.json into `save_dir` whole (a temporary file renamed), so a reader never sees half.
void write_run_record(const std::string& save_dir, const run_record& r);
/// The run.json of `save_dir`; nullopt when there is none. A file that cannot be read or parsed is an error.
std::optional<run_record> read_run_record(const std::string& save_dir);

/// What makes `now` a different run from `before`: the image and result folders, the model
/// files, the engine and every option but those that change only how a run goes (resume, jobs).
std::vector<std::string> run_differences(const run_record& before, const run_record& now);

/// What a resumed run does in a result folder, so that a job script may always ask to resume.
enum class resume_step {
  start,      ///< no earlier run: this one starts afresh
  continue_,  ///< an unfinished run: go on with the files it did not finish
  complete,   ///< a finished run: nothing is left to do
};

/// What `now` does when it resumes `before` (the record read from `save_dir`, if any). Throws
/// option_value_error naming each difference when `before` was made with other folders, model
/// files or options.
resume_step check_resumable(const std::optional<run_record>& before, const run_record& now, const std::string& save_dir);

}  // namespace cls_pred
