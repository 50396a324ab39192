// The full tool: classifies a folder of images with a trained network, and every other
// command (the commands over results alone also run in the lighter front, front_main.cpp).
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <iostream>
#include <memory>

#include <fmt/format.h>

#include "cls_pred/batch/image_listing.h"
#include "cls_pred/batch/input_options.h"
#include "cls_pred/batch/run_plan.h"
#include "cls_pred/batch/run_record.h"
#include "cls_pred/batch/results_rows.h"
#include "cls_pred/batch/shard.h"
#include "cls_pred/cls_pred.h"
#include "cls_pred/network/input_settings.h"
#include "cls_pred/output/save_dir.h"
#include "calibrate_command.h"
#include "compute_type_option.h"
#include "convert_command.h"
#include "decode_scale_option.h"
#include "engine_option.h"
#include "ext_option.h"
#include "input_options.h"
#include "eval_command.h"
#include "interrupt.h"
#include "merge_command.h"
#include "report_command.h"
#include "jobs_option.h"
#include "model_config_file.h"
#include "shard_option.h"
#include "stderr_log.h"
#include "tool_main.h"
#include "tool_options.h"

namespace {

/// The predictor as the tool runs it: images in sorted order (reproducible reports), and counts
/// for the closing line.
class tool_predictor : public cls_pred::cls_pred {
  using base = ::cls_pred::cls_pred;

 public:
  using clock = std::chrono::steady_clock;
  explicit tool_predictor(std::shared_ptr<::cls_pred::model_config> config) : base(std::move(config)) {}

  // Sorting has to come before the base class is handed the names. The clock starts after the base
  // class returns, so its own startup work is not part of the reported rate.
  void pred_file_startup(const std::string& img_dir, std::vector<std::string>& names) override {
    // A list of files runs in its own order.
    if (!_args.has(::cls_pred::list_file_field)) std::sort(names.begin(), names.end());
    base::pred_file_startup(img_dir, names);
    started = clock::now();
  }
  void before_pred_file(const std::string& img_file) override {
    // Counted before prediction, while `predicted` goes up only afterwards. An image that fails in
    // between raises the first count alone, and the difference is the number of failures in the
    // closing line.
    ++files;
    base::before_pred_file(img_file);
  }
  void after_pred_file(const ::cls_pred::det_dict& dets) override {
    ++predicted;
    base::after_pred_file(dets);
  }

  // Stays at the clock's epoch until startup has run, so an elapsed time taken from it means
  // something only once a file was counted.
  clock::time_point started{};
  std::size_t files = 0, predicted = 0;
};

/// --check: everything a run would check, and what it would do; nothing is written.
int check_run(cls_pred::cls_pred& predictor, bool allow_empty) {
  // Everything printed below rests on this plan; if making it throws, the check ends without a
  // partial report.
  const cls_pred::run_plan plan = cls_pred::plan_run(predictor);
  const auto endings = cls_pred::read_input_settings(predictor._args).image_endings;
  const std::string skipped = cls_pred::skipped_text(plan.listing);
  const auto prototxt = predictor._args.get_text("prototxt"), caffemodel = predictor._args.get_text("caffemodel");
  // The engine that loaded it: onnx where the default, native, could not.
  const std::string engine =
      predictor._caffe_net ? predictor._caffe_net->engine() : cls_pred::read_engine(predictor._args);
  if (prototxt && caffemodel)
    std::cout << fmt::format("network: loaded {} with weights {} (engine {})\n", *prototxt, *caffemodel, engine);
  else
    std::cout << fmt::format("network: loaded the ONNX model {} (engine {})\n", prototxt ? *prototxt : *caffemodel, engine);
  const bool complete = plan.resume == cls_pred::resume_step::complete;
  // The count is what remains: with 100 listed and 40 finished it prints 60 and "(40 of 100
  // finished before)". A complete run prints 0.
  std::cout << fmt::format("images: {} {} files in {} would be classified{}{}{}\n",
                           complete ? 0 : plan.listed - plan.finished,
                           cls_pred::endings_text(endings), plan.img_dir,
                           plan.finished ? fmt::format(" ({} of {} finished before)", plan.finished, plan.listed) : "",
                           complete ? ": the run there is complete, nothing to resume"
                           : plan.resume == cls_pred::resume_step::start ? " (nothing to resume there: a new run)"
                                                                           : "",
                           skipped.empty() ? "" : "; skipped " + skipped);
  std::cout << fmt::format("reports: {}{}\n", plan.save_dir,
                           !plan.save_dir_exists ? " (a new folder)"
                           : plan.earlier_img_dir ? " (holds the results of a run over " + *plan.earlier_img_dir + ")"
                                                  : " (exists)");
  std::cout << "check: nothing was written\n";
  const bool sharded = predictor._args.has(cls_pred::shard_count_field);
  // An empty listing gives its own exit status, as in a real run, unless empty input was allowed
  // or this is one shard of several, which may rightly get no images.
  return plan.listing.names.empty() && !allow_empty && !sharded ? cli::no_images_exit : 0;
}

int run(const std::vector<std::string>& argv) {
  // A subcommand is recognised only as the first argument, and gets the arguments after its name.
  // Anything else falls through to the classifying run.
  if (!argv.empty() && argv[0] == "merge") return cli::merge_command({argv.begin() + 1, argv.end()});
  if (!argv.empty() && argv[0] == "report") return cli::report_command({argv.begin() + 1, argv.end()});
  if (!argv.empty() && argv[0] == "eval") return cli::eval_command({argv.begin() + 1, argv.end()});
  if (!argv.empty() && argv[0] == "tune") return cli::tune_command({argv.begin() + 1, argv.end()});
  if (!argv.empty() && argv[0] == "convert") return cli::convert_command({argv.begin() + 1, argv.end()});
  if (!argv.empty() && argv[0] == "calibrate") return cli::calibrate_command({argv.begin() + 1, argv.end()});
  const auto options = cli::parse_tool_options(argv);
  // Help and version return before the configuration is required, so they work without one.
  if (options.help) {
    std::cout << cli::help_text();
    return 0;
  }
  if (options.version) {
    std::cout << "cls_pred " << CLS_PRED_VERSION << "\n";
    return 0;
  }
  const auto log = std::make_shared<cli::stderr_log>(argv);
  cls_pred::set_host(log);
  // Whatever ends the run, its messages start on a line of their own.
  struct progress_off {
    // Declared after `log`, the guard is destroyed before it, so this reference is still valid in
    // the destructor.
    cli::stderr_log& log;
    ~progress_off() { log.end_progress(); }
  } const progress_guard{*log};
  cls_pred::set_log_threshold(options.log_level);
  cli::check_option_names(options);
  if (!options.model_config) cli::usage_failure("the argument --model_config FILE is required");

  auto config = std::make_shared<cli::model_config_file>(*options.model_config);
  // The configuration's arguments come first and the command line's are appended. An option that
  // keeps its last value, such as --decode_scale, therefore follows the command line when both
  // give it.
  std::vector<std::string> predictor_args = config->default_args();
  predictor_args.insert(predictor_args.end(), options.predictor_args.begin(), options.predictor_args.end());
  // These calls each remove their own option from the shared list. They must all run before the
  // list is parsed as the predictor's arguments, which is meant to hold only what is left.
  const auto shard = cli::take_shard_option(predictor_args);
  const auto jobs = cli::take_jobs_option(predictor_args);
  const auto ext = cli::take_ext_option(predictor_args);
  const auto engine = cli::take_engine_option(predictor_args);
  const auto decode_scale = cli::take_decode_scale_option(predictor_args);
  const auto compute_type = cli::take_compute_type_option(predictor_args);
  auto inputs = cli::take_input_options(predictor_args);
  // Parsed earlier as a tool switch, so it is copied in by hand to travel with the other input
  // flags.
  inputs.recursive = options.recursive;
  // The configuration's own values were checked when it was read: what fails now came from here.
  cls_pred::parse_options(predictor_args, "cls_pred", "given on the command line");
  auto predictor = cls_pred::cls_pred::make<tool_predictor>(config, predictor_args);
  // The configuration's settings go in first, so that the flags set below replace them. Swapping
  // the two would let the file override the command line.
  for (const auto& [field, v] : config->input_settings()) predictor->set_arg(field, v);
  cli::set_ext(*predictor, ext);
  cli::set_engine(*predictor, engine);
  cli::set_decode_scale(*predictor, decode_scale);
  cli::set_compute_type(*predictor, compute_type);
  cli::set_inputs(*predictor, inputs);
  cli::set_shard(*predictor, shard);
  if (options.report) predictor->set_arg(cls_pred::report_field, std::string("True"));
  if (options.top_k) predictor->set_arg(cls_pred::top_k_field, *options.top_k);
  // Stored as an absolute path, so it does not depend on the working directory: `conf/../m.json`
  // given in /work becomes /work/m.json. Symbolic links are not resolved.
  predictor->set_arg(cls_pred::model_config_field, std::filesystem::absolute(*options.model_config).lexically_normal().string());
  if (options.resume) predictor->set_arg(cls_pred::resume_field, std::string("True"));
  // Tested only now because the folder may come from either source, and the predictor holds the
  // merged result.
  if (!predictor->_args.get_text("img_dir"))
    cli::usage_failure("the argument --img_dir DIR is required (on the command line or in the model configuration's \"args\")");

  // Returns before the interrupt handler is installed and before the workers are chosen, as no
  // image is classified.
  if (options.check) return check_run(*predictor, options.allow_empty);

  if (!options.allow_empty && !predictor->_args.has(cls_pred::shard_count_field)) {
    // An empty shard is normal; an empty folder is most often the wrong folder.
    const auto img_dir = *predictor->_args.get_text("img_dir");
    // Read back from the predictor, not from the flags of the same name above, so values from the
    // configuration count too.
    const auto inputs = cls_pred::read_input_options(predictor->_args);
    const auto& endings = inputs.image_endings;
    const auto listing = cls_pred::list_inputs(img_dir, inputs);
    if (listing.names.empty()) {
      const std::string skipped = cls_pred::skipped_text(listing);
      std::cerr << fmt::format("cls_pred: error: no image to classify in {}: it holds no {} file{}; nothing was "
                               "written (give --allow-empty to run anyway)\n",
                               img_dir, cls_pred::endings_text(endings),
                               skipped.empty() ? " (the folder is empty)" : " (skipped " + skipped + ")");
      return cli::no_images_exit;
    }
  }

  cli::install_interrupt_handler();  // Ctrl-C stops after the current image (interrupt.h)
  cli::set_jobs(*predictor, jobs);   // without --jobs this loads the network to measure it
  // A job script passes --resume every time; a run that finished before is left as it is.
  const auto before = options.resume ? cls_pred::read_run_record(cls_pred::run_save_dir(predictor->_args)) : std::nullopt;
  predictor->pred_file();
  // Ends the progress line before the summary goes to stdout; the guard above would do so only
  // after it was printed.
  log->end_progress();
  // The record was complete before this call, so its own counts are printed and not the
  // predictor's, which cover only this process.
  if (before && before->completed) {
    std::cout << fmt::format("nothing to resume: the run in {} is complete ({} images, {} failed)\n",
                             predictor->_save_dir.value_or("?"), before->listed, before->failed);
    return 0;
  }

  // Without any file the time is set to 0, and the rate below then skips its division. With 120
  // files in 8 seconds, 117 of them predicted, the line reads 15.0 images/s and 3 failed.
  const double seconds =
      predictor->files ? std::chrono::duration<double>(tool_predictor::clock::now() - predictor->started).count() : 0.0;
  const double rate = seconds > 0 ? static_cast<double>(predictor->files) / seconds : 0.0;
  std::cout << fmt::format("{} images in {:.2f}s, {:.1f} images/s, {} failed; reports in {}\n", predictor->files,
                           seconds, rate, predictor->files - predictor->predicted, predictor->_save_dir.value_or("?"));
  // Failed images are reported in the line above but do not change the exit status.
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  const std::vector<std::string> args(argv + 1, argv + argc);
  return cli::run_guarded([&] { return run(args); });
}
