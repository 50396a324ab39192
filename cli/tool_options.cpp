/*
 * Splits the command line into the tool's settings and the arguments left for the predictor, and
 * builds the usage, error and help texts. parse_tool_options fills a tool_options and rejects no
 * unknown name; check_option_names does that on the predictor_args it left. Those two and
 * take_option share one pairing rule: an argument that starts with "--" and holds no "=" owns the
 * argument after it. Change the rule in one and the others would take values for options. Bad
 * input goes through usage_failure, which throws with the full usage text attached.
 */
#include "tool_options.h"

#include <algorithm>
#include <cstddef>

#include "cls_pred/errors.h"
#include "cls_pred/network/engine.h"
#include "cls_pred/setup/option_table.h"
#include "command_table.h"

namespace cli {

namespace {

const char* run_usage = "usage: cls_pred --model_config FILE [--log_level LEVEL] [--shard I/N] [--jobs N] [--report]\n"
                        "                [--ext LIST] [--engine NAME] [--compute_type TYPE] [--top_k K]\n"
                        "                [--allow-empty] [--resume] [--check] [--decode_scale MODE]\n"
                        "                [--recursive] [--list FILE] [--video_ext LIST] [--frame_step N | --frame_rate F]\n"
                        "                [predictor options]\n";

// The run's usage, then each command's first usage line as its own --help gives it, wrapped at
// 100 columns, so the overview cannot drift from the commands.
const std::string& usage() {
  // Built on the first call and kept, so the reference returned stays valid for later callers.
  static const std::string text = [] {
    std::string t = run_usage;
    for (const auto& c : command_entries()) {
      // The 7 skips "usage: ", and the seven spaces put the command under the first usage line.
      // For a usage without a newline the count is npos - 7, which substr clips to the end of the
      // text.
      std::string line = "       " + c.usage.substr(std::string("usage: ").size(), c.usage.find('\n') - 7);
      while (line.size() > 100) {
        // before an option or a bracket, never between an option and its value
        std::size_t cut = 0;
        // The latest break at or before column 100 wins. Requiring p > 16 keeps the cut out of the
        // 16-space indent of a continued line, so each pass drops at least 18 characters, adds 16
        // back, and the loop ends.
        for (const char* at : {" --", " [", " ("})
          if (const std::size_t p = line.rfind(at, 100); p != std::string::npos && p > 16) cut = std::max(cut, p);
        // With no place to break, the line stays longer than 100.
        if (cut == 0) break;
        t += line.substr(0, cut) + "\n";
        line = std::string(16, ' ') + line.substr(cut + 1);
      }
      t += line + "\n";
    }
    return t;
  }();
  return text;
}

cls_pred::log_level level_named(const std::string& name) {
  if (name == "debug") return cls_pred::log_level::debug;
  if (name == "info") return cls_pred::log_level::info;
  if (name == "error") return cls_pred::log_level::error;
  usage_failure("argument --log_level: invalid choice: '" + name + "' (choose from debug, info, error)");
}

std::int64_t top_k_named(const std::string& text) {
  std::size_t used = 0;
  long long k = 0;
  try {
    k = std::stoll(text, &used);
  } catch (const std::exception&) {
    used = 0;
  }
  // stoll stops at the first character it cannot use, so "5x" gives used = 1 against a size of 2
  // and is refused. Empty text has used equal to its size, 0, and is caught by k < 1; an
  // overflowing number is caught by used = 0.
  if (used != text.size() || k < 1) usage_failure("argument --top_k: expected a whole number of at least 1, got '" + text + "'");
  return k;
}

// The tool's own options, and those taken from the predictor's arguments later (shard_option.h,
// jobs_option.h, the --ext and --engine options).
const std::vector<std::string> tool_flags = [] {
  std::vector<std::string> flags = {"--help"};
  for (const auto& o : tool_option_entries()) flags.push_back(o.flag);
  return flags;
}();

bool known_option(const std::string& name) {
  if (std::find(tool_flags.begin(), tool_flags.end(), name) != tool_flags.end()) return true;
  for (const auto& o : cls_pred::option_table())
    if (o.flag == name) return true;
  return false;
}

}  // namespace

std::string usage_text(const std::string& message) {
  return usage() + "cls_pred: error: " + message + "\n(cls_pred --help lists every option)\n";
}

void usage_failure(const std::string& message) { throw cls_pred::usage_error(message, usage_text(message)); }

std::vector<std::string> take_option(std::vector<std::string>& args, const std::string& name, const char* metavar) {
  const std::string flag = "--" + name, with_value = flag + "=";
  std::vector<std::string> values;
  for (std::size_t i = 0; i < args.size();) {
    const std::string& a = args[i];
    if (a == flag) {
      if (i + 1 >= args.size()) usage_failure("argument " + flag + ": expected one argument (" + metavar + ")");
      // The value is copied before the erase, as `a` refers into args. The index stays put
      // afterwards because the next argument has moved into this place.
      values.push_back(args[i + 1]);
      args.erase(args.begin() + static_cast<std::ptrdiff_t>(i), args.begin() + static_cast<std::ptrdiff_t>(i) + 2);
    } else if (a.rfind(with_value, 0) == 0) {
      // `--name=` gives an empty value, not an error.
      values.push_back(a.substr(with_value.size()));
      args.erase(args.begin() + static_cast<std::ptrdiff_t>(i));
    } else {
      // Steps over another option's value, so for "ext" the arguments `--labels --ext` yield
      // nothing: there `--ext` is the value of `--labels`.
      i += a.rfind("--", 0) == 0 && a.find('=') == std::string::npos && i + 1 < args.size() ? 2 : 1;
    }
  }
  return values;
}

tool_options parse_tool_options(const std::vector<std::string>& argv) {
  tool_options t;
  for (std::size_t i = 0; i < argv.size(); ++i) {
    const std::string& a = argv[i];
    if (a == "-h" || a == "--help") {
      t.help = true;
      continue;
    }
    if (a == "--version") {
      t.version = true;
      continue;
    }
    // Switches match the whole argument only; `--check=1` falls through to the predictor's
    // arguments.
    if (a == "--allow-empty" || a == "--resume" || a == "--check") {
      (a == "--allow-empty" ? t.allow_empty : a == "--resume" ? t.resume : t.check) = true;
      continue;
    }
    if (a == "--report") {
      t.report = true;
      continue;
    }
    if (a == "--recursive") {
      t.recursive = true;
      continue;
    }
    std::string name = a, v;
    bool has_value = false;
    // Splits at the first "=", so a value may itself contain one.
    if (auto eq = a.find('='); a.rfind("--", 0) == 0 && eq != std::string::npos) {
      name = a.substr(0, eq);
      v = a.substr(eq + 1);
      has_value = true;
    }
    if (name != "--model_config" && name != "--log_level" && name != "--top_k") {
      t.predictor_args.push_back(a);
      // An option's value passes through untouched, even one that looks like a tool option.
      if (a.rfind("--", 0) == 0 && !has_value && i + 1 < argv.size()) t.predictor_args.push_back(argv[++i]);
      continue;
    }
    if (!has_value) {
      if (i + 1 >= argv.size()) usage_failure("argument " + name + ": expected one argument");
      // The next argument is taken even if it starts with "--". When an option is repeated, the
      // last value wins.
      v = argv[++i];
    }
    if (name == "--model_config") t.model_config = v;
    else if (name == "--top_k") t.top_k = top_k_named(v);
    else t.log_level = level_named(v);
  }
  return t;
}

void check_option_names(const tool_options& t) {
  const auto& a = t.predictor_args;
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (a[i].rfind("--", 0) != 0) continue;
    const std::string name = a[i].substr(0, a[i].find('='));
    if (!known_option(name))
      usage_failure("unrecognized argument " + name + cls_pred::option_suggestion(name, tool_flags));
    // Equal sizes mean the argument had no "=", so the next one is its value and is not checked as
    // a name.
    if (name.size() == a[i].size()) ++i;  // its value, whatever it looks like
  }
}

std::string help_text() {
  std::string commands;
  for (const auto& c : command_entries()) {
    // The head must fit in 24 characters, as the padding below is an unsigned subtraction. The
    // fixed parts take 13, which leaves 11 for the name.
    const std::string head = "  " + c.name + " RESULT_DIR";
    // These two show their own usage instead of the RESULT_DIR form, with the summary on a line
    // below, indented to the same column 24.
    if (c.name == "convert" || c.name == "calibrate")
      commands += "  " + c.usage.substr(std::string("usage: cls_pred ").size()) + "\n" + std::string(24, ' ') +
                  c.summary + " (see cls_pred " + c.name + " --help)\n";
    else
      commands += head + std::string(24 - head.size(), ' ') + c.summary + " (see cls_pred " + c.name + " --help)\n";
  }
  std::string text = usage() + "\n" + tool_description + "\n\ntool options:\n" +
                     options_block(tool_option_entries(), 24, true) + commands +
                     "\npredictor options (given after the model configuration's \"args\", so they win):\n";
  // The predictor's own help, without its usage line and its -h entry.
  std::string predictor = cls_pred::options_help("cls_pred");
  // The 10 is the length of the marker with both newlines. If the heading is not found, the text
  // stays whole.
  if (auto start = predictor.find("\noptions:\n"); start != std::string::npos) predictor.erase(0, start + 10);
  // Removes a single line, so the -h entry has to fit on one.
  if (auto h = predictor.find("  -h, --help"); h != std::string::npos)
    predictor.erase(h, predictor.find('\n', h) + 1 - h);
  return text + predictor;
}

}  // namespace cli
