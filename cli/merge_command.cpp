/*
 * Sorts the arguments of the merge subcommand, merges the shard folders and prints what was merged
 * and what was left out. Options it does not know itself are collected and handed to the tool's
 * own parser, whose result then decides whether they are acceptable here. The log host and
 * threshold are set only after all arguments have passed, and before merge_shards() starts.
 */
#include "merge_command.h"

#include <iostream>
#include <memory>
#include <optional>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "cls_pred/batch/merge.h"
#include "cls_pred/common/host.h"
#include "cls_pred/errors.h"
#include "command_table.h"
#include "stderr_log.h"
#include "tool_options.h"

namespace cli {
namespace {

[[noreturn]] void merge_usage_failure(const std::string& message) {
  throw cls_pred::usage_error(message, command_named("merge").usage + "\ncls_pred merge: error: " + message + "\n");
}

}  // namespace

int merge_command(const std::vector<std::string>& args) {
  std::optional<std::string> result_dir;
  cls_pred::merge_options options;
  std::vector<std::string> rest;  // --log_level goes through the tool's own option parse
  for (std::size_t i = 0; i < args.size(); ++i) {
    const std::string& a = args[i];
    // Help ends the loop at once, so an unknown option before it goes unreported.
    if (a == "-h" || a == "--help") {
      std::cout << command_help(command_named("merge"));
      return 0;
    }
    if (a == "--allow-partial") {
      options.allow_partial = true;
    } else if (a.rfind("-", 0) == 0) {
      rest.push_back(a);
      // The value must travel with its option, or it would be taken for the folder: "--log_level X
      // results" leaves "results" as RESULT_DIR. The "--log_level=X" form is a single argument and
      // needs no such step.
      if (a == "--log_level" && i + 1 < args.size()) rest.push_back(args[++i]);
    } else if (!result_dir) {
      result_dir = a;
    } else {
      merge_usage_failure("unrecognized argument '" + a + "' (one RESULT_DIR only)");
    }
  }
  const auto tool = parse_tool_options(rest);
  // The tool's parser accepts more than merge can use, so options that parsed well are still
  // refused here.
  if (!tool.predictor_args.empty() || tool.model_config || tool.help || tool.version || tool.report)
    merge_usage_failure("unrecognized arguments: " + fmt::format("{}", fmt::join(rest, " ")));
  if (!result_dir) merge_usage_failure("the argument RESULT_DIR is required");

  cls_pred::set_host(std::make_shared<stderr_log>(std::vector<std::string>{"merge"}));
  cls_pred::set_log_threshold(tool.log_level);
  // The tool's predictor adds no summary lines of its own, so neither does its merge.
  const auto r = cls_pred::merge_shards(*result_dir, options);
  std::cout << fmt::format("{} of {} shards merged: {} predicted files, {} marked images; reports in {}\n",
                           r.merged.size(), r.count, r.rows, r.images, *result_dir);
  // Shards left out do not change the exit status, which stays 0.
  for (const auto& line : r.left_out) std::cout << "left out " << line << "\n";
  return 0;
}

}  // namespace cli
