#pragma once
/// The tool's own options and its commands, in one table: the help texts are rendered from it,
/// and so are the manual page and the shell completion (manual_page.h, bash_completion.h), so that
/// none of them can tell of an option the others do not know.
#include <string>
#include <utility>
#include <vector>

namespace cli {

/// What an option's value names, for the shell's completion.
enum class value_kind { none, file, dir, other };

struct option_entry {
  std::string flag;                 ///< "--jobs"
  std::string metavar;              ///< "N"; empty for a switch
  std::string help;                 ///< what it does, its default and its valid values
  value_kind kind = value_kind::other;
  std::vector<std::string> values;  ///< the fixed values it takes, when there are a few
  option_entry(std::string flag_, std::string metavar_, std::string help_, value_kind kind_ = value_kind::other,
               std::vector<std::string> values_ = {})
      : flag(std::move(flag_)), metavar(std::move(metavar_)), help(std::move(help_)), kind(kind_),
        values(std::move(values_)) {}
};

struct command_entry {
  std::string name;      ///< "merge"
  std::string usage;     ///< its usage line(s), "usage: cls_pred merge RESULT_DIR ..."
  std::string summary;   ///< one line, for the tool's own help
  std::string description;  ///< a paragraph, lines of at most 80 columns
  std::vector<option_entry> options;  ///< -h/--help is every command's and not listed
};

/// The tool's own options (those of a run), in the order its help lists them.
const std::vector<option_entry>& tool_option_entries();

/// The predictor's options (cls_pred/setup/option_table.h), each with its help, default and
/// valid values.
std::vector<option_entry> predictor_option_entries();

/// The commands over a run's results (merge, eval, tune, report, convert), in help order.
const std::vector<command_entry>& command_entries();

/// The command named `name`; throws std::out_of_range for another name.
const command_entry& command_named(const std::string& name);

/// "  --flag META  help", the help wrapped to 80 columns from column `column` (a head too long for
/// it stands on its own line); -h/--help first when `with_help`.
std::string options_block(const std::vector<option_entry>& options, std::size_t column, bool with_help);

/// A command's --help: its usage, its description and its options.
std::string command_help(const command_entry& command);

}  // namespace cli
