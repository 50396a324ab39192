/*
 * Parses the arguments of the report subcommand into report_options, has write_report() produce
 * the page and prints a one-line summary with its location. Checks that concern several arguments
 * wait until the loop is over, so the order on the command line does not matter. A usage error
 * leaves as an exception that carries the usage line along with the message, before anything is
 * written.
 */
#include "report_command.h"

#include <iostream>
#include <optional>

#include <fmt/format.h>

#include "cls_pred/errors.h"
#include "cls_pred/report/report_page.h"
#include "command_table.h"

namespace cli {
namespace {

std::string report_usage() { return command_named("report").usage + "\n"; }

[[noreturn]] void report_usage_failure(const std::string& message) {
  throw cls_pred::usage_error(message, report_usage() + "cls_pred report: error: " + message + "\n");
}

}  // namespace

int report_command(const std::vector<std::string>& args) {
  cls_pred::report_options options;
  std::optional<std::string> result_dir;
  for (std::size_t i = 0; i < args.size(); ++i) {
    const std::string& a = args[i];
    if (a == "-h" || a == "--help") {
      std::cout << command_help(command_named("report"));
      return 0;
    }
    std::string name = a, value;
    const auto eq = a.find('=');
    // Only arguments starting with "--" are split, so a folder named "a=b" stays whole. The first
    // '=' counts: "--labels=x=y.csv" gives the value "x=y.csv".
    const bool inline_value = a.rfind("--", 0) == 0 && eq != std::string::npos;
    if (inline_value) name = a.substr(0, eq), value = a.substr(eq + 1);
    // Compares the whole argument, not the split name, so this switch with "=value" attached is
    // refused as unrecognized.
    if (a == "--labels-from-folders") {
      options.labels_from_folders = true;
    } else if (name == "--labels" || name == "--img_dir") {
      if (!inline_value) {
        if (i + 1 >= args.size()) report_usage_failure("argument " + name + ": expected one argument");
        // The next argument is taken as it stands, even with a leading dash. When an option is
        // repeated, the last value wins.
        value = args[++i];
      }
      (name == "--labels" ? options.labels : options.img_dir) = value;
    } else if (a.rfind("-", 0) == 0 && a != "-") {
      report_usage_failure("unrecognized argument '" + a + "'");
    } else if (!result_dir) {
      // A lone "-" also ends up here as a folder name.
      result_dir = a;
    } else {
      report_usage_failure("unrecognized argument '" + a + "' (one RESULT_DIR only)");
    }
  }
  if (!result_dir) report_usage_failure("the argument RESULT_DIR is required");
  if (options.labels && options.labels_from_folders) report_usage_failure("give one of --labels FILE and --labels-from-folders");
  options.result_dir = *result_dir;

  const auto w = cls_pred::write_report(options);
  std::cout << fmt::format("report of {} files ({} failed, {} thumbnails{}{}): {}\n", w.rows, w.failed, w.thumbs,
                           w.evaluated ? ", with eval's figures" : "", w.pr_curves ? ", with PR curves" : "", w.page);
  return 0;
}

}  // namespace cli
