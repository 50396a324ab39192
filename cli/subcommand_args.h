#pragma once
/// The arguments of a subcommand that takes one folder and options with one value each
/// ("--labels FILE" or "--labels=FILE"): parsed, or a usage error naming what is wrong.
#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "cls_pred/errors.h"

namespace cli {

struct subcommand_args {
  std::optional<std::string> folder;
  std::map<std::string, std::string> values;  ///< option (with its dashes) to value
  bool help = false;
  std::optional<std::string> get(const std::string& option) const {
    const auto it = values.find(option);
    return it == values.end() ? std::nullopt : std::optional(it->second);
  }
};

/// Takes every `flag` (a switch without a value) out of `args`; whether there was one.
inline bool take_switch(std::vector<std::string>& args, const std::string& flag) {
  bool found = false;
  for (std::size_t i = 0; i < args.size();) {
    if (args[i] == flag) {
      found = true;
      args.erase(args.begin() + static_cast<std::ptrdiff_t>(i));
    } else {
      i += args[i].rfind("--", 0) == 0 && args[i].find('=') == std::string::npos && i + 1 < args.size() ? 2 : 1;
    }
  }
  return found;
}

/// `usage` is the subcommand's usage line; errors read "<name>: error: <message>".
inline subcommand_args parse_subcommand_args(const std::vector<std::string>& args, const std::set<std::string>& options,
                                             const std::string& name, const std::string& usage) {
  const auto fail = [&](const std::string& message) {
    throw cls_pred::usage_error(message, usage + "\n" + name + ": error: " + message + "\n");
  };
  subcommand_args out;
  for (std::size_t i = 0; i < args.size(); ++i) {
    std::string a = args[i];
    if (a == "-h" || a == "--help") {
      out.help = true;
      continue;
    }
    if (a.rfind("-", 0) != 0) {
      if (out.folder) fail("unrecognized argument '" + a + "' (one RESULT_DIR only)");
      out.folder = a;
      continue;
    }
    std::optional<std::string> value;
    if (const auto eq = a.find('='); eq != std::string::npos) {
      value = a.substr(eq + 1);
      a = a.substr(0, eq);
    }
    if (!options.count(a)) fail("unrecognized argument '" + a + "'");
    if (!value) {
      if (i + 1 >= args.size()) fail("argument " + a + ": expected one argument");
      value = args[++i];
    }
    if (out.values.count(a)) fail("argument " + a + " given twice");
    out.values[a] = *value;
  }
  if (!out.help && !out.folder) fail("the argument RESULT_DIR is required");
  return out;
}

}  // namespace cli
