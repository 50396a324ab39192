/*
 * Runs two commands over the results.csv in a run's folder. One compares the rows with labels,
 * from a file or from the folder names in the rows, and writes a JSON summary and a confusion
 * table; without labels it prints verdict counts and writes nothing. The other computes precision
 * and recall curves, asks for thresholds that suit a target, and writes the curves and a new model
 * configuration. Both settle conflicts between their options before they open a file, and print
 * their findings before they write.
 */
#include "eval_command.h"

#include <filesystem>
#include <fstream>
#include <iostream>

#include <fmt/format.h>

#include "cls_pred/batch/report_files.h"
#include "cls_pred/batch/results_rows.h"
#include "cls_pred/common/paths.h"
#include "cls_pred/evaluation/eval_report.h"
#include "cls_pred/evaluation/folder_labels.h"
#include "cls_pred/evaluation/metrics.h"
#include "cls_pred/evaluation/results_table.h"
#include "cls_pred/evaluation/tuning.h"
#include "command_table.h"
#include "model_config_file.h"
#include "subcommand_args.h"
#include "tuned_config.h"

namespace cli {
namespace {

namespace fs = std::filesystem;

const std::string& eval_usage = command_named("eval").usage;

const std::string& tune_usage = command_named("tune").usage;

std::string results_path(const std::string& dir) {
  const std::string path = cls_pred::path_join(dir, cls_pred::results_file_name);
  std::error_code ec;
  // The error_code overload does not throw, so a path that cannot be examined ends in the same
  // message as a missing file.
  if (!fs::is_regular_file(path, ec))
    throw cls_pred::error("no results.csv in '" + dir + "': give the result folder of a run (its reports folder)");
  return path;
}

/// The class order of the model: from its configuration when given, else the run's detail.csv
/// header (for the names seen), else none (sorted).
std::vector<std::string> class_order(const std::string& dir, const std::vector<std::string>& names,
                                     model_config_file* config) {
  if (config) return config->get_train_classes();
  return cls_pred::model_class_order(dir, names);
}

// Accepts a number above 0 and up to 1 that fills the whole text: "0.9x" parses as 0.9 but uses 3
// of 4 characters, so it is refused.
double target_value(const std::string& option, const std::string& text) {
  std::size_t used = 0;
  double v = 0;
  try {
    v = std::stod(text, &used);
  } catch (const std::exception&) {
    used = 0;
  }
  // An empty text passes the length test, 0 against 0, and is refused because v is still 0. The
  // negated range also refuses NaN, for which both comparisons are false.
  if (used != text.size() || !(v > 0 && v <= 1))
    throw cls_pred::usage_error("bad " + option, std::string(tune_usage) + "\ncls_pred tune: error: argument " +
                                                     option + ": expected a number above 0 and at most 1, got '" +
                                                     text + "'\n");
  return v;
}

/// The model's classes as the run's detail.csv header names them; empty without one.
std::vector<std::string> run_classes(const std::string& dir) {
  std::ifstream in(cls_pred::path_join(dir, cls_pred::detail_file_name));
  std::string header;
  if (!in || !std::getline(in, header)) return {};
  try {
    return cls_pred::detail_header_classes(header);
  } catch (const cls_pred::error&) {
    // A header that cannot be read counts as no header: the caller gets no class names instead of
    // a failed command.
    return {};
  }
}

/// The labels of `table`'s class folders; folders that are not classes are listed on stdout.
cls_pred::labels_list folder_labels(const cls_pred::results_table& table, const std::vector<std::string>& classes) {
  auto labels = cls_pred::labels_from_folders(table);
  // With no class names to compare with, every folder would be reported as unknown, so the check
  // is left out.
  if (!classes.empty()) {
    const std::string text = cls_pred::folders_not_classes_text(cls_pred::labels_not_in(labels, classes));
    if (!text.empty()) std::cout << text << "\n\n";
  }
  return labels;
}

}  // namespace

int eval_command(const std::vector<std::string>& given) {
  std::vector<std::string> args = given;
  // Taken out before parsing, because the parser below is told only of the options that carry a
  // value.
  const bool from_folders = take_switch(args, "--labels-from-folders");
  const auto a = parse_subcommand_args(args, {"--labels", "--thresholds"}, "cls_pred eval", eval_usage);
  if (from_folders && a.get("--labels"))
    throw cls_pred::usage_error("--labels and --labels-from-folders", std::string(eval_usage) +
                                                                          "\ncls_pred eval: error: give one of --labels "
                                                                          "FILE and --labels-from-folders\n");
  // Help is answered before the folder is used, since the lines after this dereference it.
  if (a.help) {
    std::cout << command_help(command_named("eval"));
    return 0;
  }
  const std::string path = results_path(*a.folder);
  // Kept for the whole function: the thresholds come from it, and the class order is asked of it
  // later through a pointer.
  std::optional<model_config_file> config;
  std::optional<cls_pred::threshold_map> thresholds;
  if (const auto t = a.get("--thresholds")) {
    config.emplace(*t);
    thresholds = config->get_model_confidence();
  }
  // With folder labels this holds a fixed source name in place of a file. It makes the test for
  // missing labels below fail, and ends up in the JSON as where the labels came from.
  const auto labels_file = from_folders ? std::optional<std::string>(cls_pred::folder_labels_source) : a.get("--labels");
  const cls_pred::threshold_map* applied = thresholds ? &*thresholds : nullptr;
  const auto order = [&](const std::vector<std::string>& names) {
    return class_order(*a.folder, names, config ? &*config : nullptr);
  };
  // The counting call fills `rows` as it reads the file, so it has to finish before the text is
  // made.
  if (!labels_file) {
    std::size_t rows = 0;
    const auto counts = cls_pred::count_verdicts_file(path, applied, order, rows);
    std::cout << cls_pred::counts_text(counts, rows);
    return 0;
  }
  std::optional<cls_pred::evaluation> evaluated;
  if (from_folders) {
    // The labels come from the rows' own names, so the table is held whole.
    auto table = cls_pred::read_results(path);
    // The new thresholds go in before the labels are derived and the table is evaluated, so the
    // figures reflect them.
    if (thresholds) table = cls_pred::apply_thresholds(std::move(table), *thresholds);
    const auto labels = folder_labels(table, config ? config->get_train_classes() : run_classes(*a.folder));
    evaluated = cls_pred::evaluate(table, labels,
                                   config ? config->get_train_classes() : cls_pred::model_class_order(*a.folder, table, labels));
  } else {
    evaluated = cls_pred::evaluate_files(path, *labels_file, applied, order);
  }
  const auto& e = *evaluated;
  std::cout << cls_pred::eval_text(e);
  const std::string json = cls_pred::path_join(*a.folder, cls_pred::eval_json_file_name);
  const std::string confusion = cls_pred::path_join(*a.folder, cls_pred::confusion_file_name);
  // `labels_file` has a value here, as the case without labels returned above.
  cls_pred::write_text_file(json, cls_pred::eval_json(e, path, *labels_file, a.get("--thresholds")));
  cls_pred::write_text_file(confusion, cls_pred::confusion_csv(e));
  std::cout << fmt::format("\nwritten: {}, {}\n", json, confusion);
  return 0;
}

int tune_command(const std::vector<std::string>& given) {
  std::vector<std::string> args = given;
  const bool from_folders = take_switch(args, "--labels-from-folders");
  const auto a = parse_subcommand_args(args, {"--labels", "--model_config", "--precision", "--recall", "--out"},
                                       "cls_pred tune", tune_usage);
  if (a.help) {
    std::cout << command_help(command_named("tune"));
    return 0;
  }
  const auto fail = [](const std::string& message) {
    throw cls_pred::usage_error(message, std::string(tune_usage) + "\ncls_pred tune: error: " + message + "\n");
  };
  for (const char* required : {"--model_config", "--out"})
    if (!a.get(required)) fail(std::string("the argument ") + required + " is required");
  if (!from_folders && !a.get("--labels")) fail("the argument --labels is required (or --labels-from-folders)");
  if (from_folders && a.get("--labels")) fail("give one of --labels FILE and --labels-from-folders");
  const auto precision = a.get("--precision"), recall = a.get("--recall");
  // Equal means both or neither were given; exactly one must be, as it decides the kind of target.
  if (precision.has_value() == recall.has_value()) fail("give one of --precision P and --recall R");
  const auto target = precision ? cls_pred::tune_target::precision : cls_pred::tune_target::recall;
  const double value = precision ? target_value("--precision", *precision) : target_value("--recall", *recall);

  // Read before the results are looked for, so a bad configuration is reported first.
  model_config_file config(*a.get("--model_config"));
  const std::string path = results_path(*a.folder);
  std::vector<cls_pred::class_curve> curves;
  if (from_folders) {
    const auto table = cls_pred::read_results(path);
    curves = cls_pred::pr_curves(table, folder_labels(table, config.get_train_classes()), config.get_train_classes());
  } else {
    curves = cls_pred::pr_curves_files(path, *a.get("--labels"), config.get_train_classes());
  }
  const auto tuning = cls_pred::tune_thresholds(curves, target, value);
  std::cout << cls_pred::tuning_text(tuning, target, value);

  const std::string out = *a.get("--out");
  // Built in full before the first write: if making the text throws, neither the curves nor the
  // configuration file has been touched. The current thresholds are passed in along with the tuned
  // ones.
  const std::string text =
      tuned_config_text(*a.get("--model_config"), out, cls_pred::tuned_thresholds(tuning, config.get_model_confidence()));
  const std::string curves_file = cls_pred::path_join(*a.folder, cls_pred::pr_curves_file_name);
  cls_pred::write_text_file(curves_file, [&](std::ostream& o) { cls_pred::write_pr_curves_csv(o, curves); });
  cls_pred::write_text_file(out, text);
  std::cout << fmt::format("\nwritten: {}, {}\n", out, curves_file);
  return 0;
}

}  // namespace cli
