#pragma once
/// The predictor's option table: 25 long options, each taking one value.
#include <optional>
#include <string>
#include <vector>

#include "cls_pred/setup/args.h"

namespace cls_pred {

/// One option of the table, in definition order.
struct option_row {
  std::string flag;         ///< option string, e.g. "--gpu"
  std::string dest;         ///< destination name, e.g. "gpu_id"
  enum kind { integer, real, text } type;
  value default_value;      ///< absent, integer, real or text
  std::string help;         ///< empty when the option has none
  bool is_path;             ///< names a file or folder (a configuration file's relative ones are its own)
};

/// The table in definition order.
const std::vector<option_row>& option_table();

/// The parser's description.
inline constexpr const char* option_description = "Test a classification network";

/// The record that an empty argument list gives: every default.
args default_args();

/// Parses `argv` (arguments only, no program name) against the table. A bad argument, a missing
/// value or a value of the wrong type throws `usage_error` carrying the usage text; "-h"/"--help"
/// throws `usage_error` with the full help and exit status 0. A value that does not convert is
/// named with its option, and with `source` (where the arguments came from) when given.
args parse_options(const std::vector<std::string>& argv, const std::string& prog = "cls_pred",
                   const std::string& source = "");

/// The option string of `known` nearest to `typed` (a few letters apart at most), or nullopt.
std::optional<std::string> nearest_option(const std::string& typed, const std::vector<std::string>& known);
/// " (did you mean --save_img?)" for a mistyped option string (also a field's name written as an
/// option), among the table's options and `more`; empty when nothing is near.
std::string option_suggestion(const std::string& typed, const std::vector<std::string>& more = {});

/// The option's help text: the table's own, or ours where the table has none.
std::string option_help(const option_row& o);
/// How its valid values read ("none, rect, center or multi"); empty when any value of its type goes.
std::string option_valid_values(const option_row& o);
/// The few fixed values it takes ("none", "rect", ...), for a shell's completion; empty for others.
std::vector<std::string> option_choices(const option_row& o);

/// Help text of the table (usage line, description, one entry per option).
std::string options_help(const std::string& prog = "cls_pred");

}  // namespace cls_pred
