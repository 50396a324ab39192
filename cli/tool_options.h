#pragma once
/// The tool's own options; every other argument goes to the predictor's option parser.
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "cls_pred/common/host.h"

namespace cli {

/// Exit status of a run that found no image to classify (without --allow-empty).
inline constexpr int no_images_exit = 3;

struct tool_options {
  std::optional<std::string> model_config;
  cls_pred::log_level log_level = cls_pred::log_level::info;
  bool help = false;
  bool version = false;
  bool allow_empty = false;  ///< a folder without any image is a run, not an error
  bool report = false;       ///< --report: the report page at the end of a completed run
  bool resume = false;       ///< continue the run recorded in the result folder
  bool check = false;        ///< validate and say what a run would do, writing nothing
  bool recursive = false;    ///< --recursive: images in sub-folders too
  std::optional<std::int64_t> top_k;  ///< --top_k K: classes per row of results.csv
  std::vector<std::string> predictor_args;  ///< in command-line order
};

/// Takes --model_config, --log_level, --top_k (also as --name=value), --help/-h, --version and the
/// switches --allow-empty, --resume, --check and --report out of
/// `argv` (arguments only). A missing value or an unknown level throws cls_pred::usage_error.
tool_options parse_tool_options(const std::vector<std::string>& argv);

/// An option name in `t.predictor_args` that neither the tool nor the predictor knows is a usage
/// error suggesting the nearest one ("did you mean --save_img?").
void check_option_names(const tool_options& t);

/// The usage lines and the error line the tool ends with for `message`.
std::string usage_text(const std::string& message);

/// Throws the usage error the tool ends with (exit status 2), with `message` as its reason.
[[noreturn]] void usage_failure(const std::string& message);

/// Takes every `--name VALUE` and `--name=VALUE` out of `args` and gives the values in order;
/// other options keep their value with them, as the tool's own parse does. A `--name` without a
/// value is a usage error showing `metavar`.
std::vector<std::string> take_option(std::vector<std::string>& args, const std::string& name, const char* metavar);

/// What a run does, as the help and the manual page say it.
inline constexpr const char* tool_description =
    "Classifies every .jpg image (or --ext) of a folder with a trained network (Caffe or ONNX) and\n"
    "writes summary.txt, tm.csv, detail.csv and results.csv (and, on request, marked images).";

/// The full --help text: the tool's options, then the predictor's.
std::string help_text();

}  // namespace cli
