/*
 * Builds the text of a bash script by walking the option and command tables, so a new table entry
 * completes without a change here. completer turns one list of options into shell code;
 * bash_completion_script calls it once per command, then once for a plain run. The generated
 * helpers and arms share the shell variables cur and prev, which _cls_pred sets before an arm
 * reads them.
 */
#include "bash_completion.h"

#include <vector>

#include "command_table.h"

namespace cli {

namespace {

std::string words(const std::vector<std::string>& list) {
  std::string out;
  for (const auto& w : list) out += (out.empty() ? "" : " ") + w;
  return out;
}

/// The `case "$prev"` arms that complete the value of each option taking one, then the option
/// names themselves; `positional` completes a word that is no option (a result folder).
std::string completer(const std::vector<option_entry>& options, const std::string& positional) {
  // The commands' option lists leave these two out, so they are put in here.
  std::vector<std::string> flags = {"-h", "--help"};
  std::string arms;
  for (const auto& o : options) {
    flags.push_back(o.flag);
    // A switch is offered as a name but gets no arm, since the word after it is not its value.
    if (o.metavar.empty()) continue;
    std::string action;
    // Fixed values win over the kind: --engine offers its names, --model_config files, --shard
    // nothing.
    if (!o.values.empty()) action = "_cls_pred_words '" + words(o.values) + "'";
    else if (o.kind == value_kind::file) action = "_cls_pred_files -f";
    else if (o.kind == value_kind::dir) action = "_cls_pred_files -d";
    else action = "COMPREPLY=()";  // a number or a list: nothing to offer
    arms += "        " + o.flag + ") " + action + "; return ;;\n";
  }
  return "    case \"$prev\" in\n" + arms + "    esac\n    if [[ $cur == -* ]]; then _cls_pred_words '" + words(flags) +
         "'; return; fi\n    " + positional + "\n";
}

}  // namespace

std::string bash_completion_script() {
  std::vector<std::string> commands;
  for (const auto& c : command_entries()) commands.push_back(c.name);
  std::vector<option_entry> run_options = tool_option_entries();
  for (auto& o : predictor_option_entries()) run_options.push_back(std::move(o));

  std::string script =
      "# bash completion for cls_pred, made by the build from the tool's option tables\n"
      "_cls_pred_words() {\n"
      "    local IFS=$' \\t\\n'\n"
      "    COMPREPLY=($(compgen -W \"$1\" -- \"$cur\"))\n"
      "}\n"
      "_cls_pred_files() {\n"
      "    local IFS=$'\\n'\n"
      "    compopt -o filenames 2>/dev/null\n"
      "    COMPREPLY=($(compgen $1 -- \"$cur\"))\n"
      "}\n"
      "_cls_pred() {\n"
      "    local cur=${COMP_WORDS[COMP_CWORD]} prev=\n"
      "    ((COMP_CWORD > 0)) && prev=${COMP_WORDS[COMP_CWORD-1]}\n"
      "    # --name=value: bash splits it at the '=' into three words\n"
      "    if [[ $cur == = ]]; then\n"
      "        cur=\n"
      "    elif [[ $prev == = ]] && ((COMP_CWORD > 1)); then\n"
      "        prev=${COMP_WORDS[COMP_CWORD-2]}\n"
      "    fi\n"
      "    case ${COMP_WORDS[1]} in\n";
  for (const auto& c : command_entries())
    script += "    " + c.name + ")\n" + completer(c.options, c.name == "convert" ? "COMPREPLY=()" : "_cls_pred_files -d") +
              "    return ;;\n";
  // Each command's arm above returns, so this part serves only lines whose first word is no
  // command; the command names are offered for word 1 alone.
  script += "    esac\n" + completer(run_options, "((COMP_CWORD == 1)) && _cls_pred_words '" + words(commands) + "'") +
            "}\n"
            "complete -F _cls_pred cls_pred\n";
  return script;
}

}  // namespace cli
