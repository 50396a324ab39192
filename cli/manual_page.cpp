/*
 * Builds the whole cls_pred(1) page as one string of roff source. manual_page() appends the
 * sections in reading order; text from the option and command tables passes through roff(), while
 * the literals here carry their escapes already. synopsis_of() flattens a command's usage for both
 * SYNOPSIS and COMMANDS, and option_items() turns option tables into tagged paragraphs. Every
 * piece appended to the page ends in a newline, because roff sees a request such as .SH only at
 * the start of a line.
 */
#include "manual_page.h"

#include <vector>

#include "cls_pred/network/engine.h"
#include "command_table.h"
#include "tool_options.h"

namespace cli {

namespace {

/// `text` safe in roff: backslashes and hyphens escaped, nothing taken for a request.
std::string roff(const std::string& text) {
  // Escaping comes first, line starts second: the other way round, the backslash of an added "\&"
  // would itself be escaped and printed. A plain '-' may be typeset as a typographic hyphen, which
  // a shell does not accept when an option is pasted; "\-" avoids that.
  std::string out;
  for (const char c : text) {
    if (c == '\\') out += "\\e";
    else if (c == '-') out += "\\-";
    else out += c;
  }
  std::string lines;
  std::size_t start = 0;
  // A newline is put back only where one was found, so text without a final newline gets none and
  // the callers add their own. Empty text gives one empty line and so an empty result.
  while (start <= out.size()) {
    std::size_t end = out.find('\n', start);
    if (end == std::string::npos) end = out.size();
    std::string line = out.substr(start, end - start);
    // A leading '.' or ''' marks a control line, which roff would run or drop instead of printing.
    // The zero-width "\&" in front makes it text: ".5 is the default" becomes "\&.5 is the
    // default".
    if (!line.empty() && (line[0] == '.' || line[0] == '\'')) line = "\\&" + line;
    lines += line + (end < out.size() ? "\n" : "");
    start = end + 1;
  }
  return lines;
}

// Each option is a .TP entry: the line after .TP is the tag, the lines after that its indented
// text. A switch has no metavar and is set in bold whole; otherwise the flag is bold and the
// metavar italic, which takes inline font changes since .B would make the entire line bold. Empty
// tables give an empty string.
std::string option_items(const std::vector<option_entry>& options) {
  std::string out;
  for (const auto& o : options)
    out += ".TP\n" +
           (o.metavar.empty() ? ".B " + roff(o.flag) : "\\fB" + roff(o.flag) + "\\fR \\fI" + roff(o.metavar) + "\\fR") +
           "\n" + roff(o.help) + "\n";
  return out;
}

/// A usage line without its "usage: " and with its continuation lines, as one synopsis entry.
std::string synopsis_of(const std::string& usage) {
  // The 7 characters of "usage: " go only when they start the text. A usage of "usage: cls_pred
  // merge DIR" with a second line "    [--x]" comes out as "cls_pred merge DIR [--x]".
  std::string text = usage.rfind("usage: ", 0) == 0 ? usage.substr(7) : usage;
  std::string out;
  std::size_t start = 0;
  while (start < text.size()) {
    std::size_t end = text.find('\n', start);
    if (end == std::string::npos) end = text.size();
    std::string line = text.substr(start, end - start);
    // For a line of nothing but spaces the search gives npos, and erase(0, npos) empties the line.
    // The indentation has to go because roff starts a new output line at leading spaces.
    line.erase(0, line.find_first_not_of(' '));
    out += (out.empty() ? "" : " ") + line;
    start = end + 1;
  }
  return out;
}

}  // namespace

std::string manual_page(const std::string& version, const std::string& full_tool) {
  std::string page = ".\\\" The manual page of cls_pred, made by the build from the tool's option tables.\n";
  // The empty third argument is the date, so the page depends only on the two parameters and the
  // tables, not on the day of the build. The version stands inside a quoted argument and roff()
  // leaves double quotes alone, so it must not contain one.
  page += ".TH CLS_PRED 1 \"\" \"cls_pred " + roff(version) + "\" \"User Commands\"\n";
  page += ".nh\n";  // option names are not to be hyphenated
  page += ".SH NAME\ncls_pred \\- classify folders of images with a trained classification network\n";

  page += ".SH SYNOPSIS\n.B cls_pred\n\\fB\\-\\-model_config\\fR \\fIFILE\\fR [\\fItool options\\fR] "
          "[\\fIpredictor options\\fR]\n";
  // Roff fills successive text lines into one paragraph, so .br starts each command on a line of
  // its own.
  for (const auto& c : command_entries()) {
    std::string rest = synopsis_of(c.usage);
    // Each erase drops one word with its space: "cls_pred merge DIR" becomes "merge DIR", then
    // "DIR". This relies on every usage having text after the command's name. Without a space npos
    // + 1 wraps to 0 and nothing is erased, which would leave the name standing twice.
    rest.erase(0, rest.find(' ') + 1);  // "cls_pred "
    rest.erase(0, rest.find(' ') + 1);  // the command's name
    page += ".br\n.B cls_pred " + c.name + "\n" + roff(rest) + "\n";
  }
  page += ".br\n.B cls_pred\n\\fB\\-\\-help\\fR | \\fB\\-\\-version\\fR\n";

  // The description's text is followed by .PP on a new line, so the fixed paragraph stays apart
  // from it whatever the description ends with.
  page += ".SH DESCRIPTION\n" + roff(tool_description) +
          "\n.PP\nThe results go to \\fIPRED_DIR\\fR/\\fI<last folder name of IMG_DIR>\\fR/ (see \\fBFILES\\fR). Log "
          "lines go to standard error, one a line, level first; the last line on standard output gives the count, "
          "the images per second and how many failed. The predictor options may also come from the model "
          "configuration's \"args\"; those given on the command line win. Every option also takes the form "
          "\\fB\\-\\-name=\\fR\\fIvalue\\fR.\n";

  // The help switch is written out by hand, ahead of the entries that tool_option_entries()
  // supplies.
  page += ".SH OPTIONS\n.SS \"Tool options\"\n.TP\n\\fB\\-h\\fR, \\fB\\-\\-help\\fR\nshow the help and exit\n" +
          option_items(tool_option_entries());
  page += ".SS \"Predictor options\"\n" + option_items(predictor_option_entries());

  page += ".SH COMMANDS\n";
  for (const auto& c : command_entries()) {
    page += ".SS \"" + c.name + "\"\n.B cls_pred " + c.name + "\n";
    std::string rest = synopsis_of(c.usage);
    // The bold line above already shows the two leading words, so they are cut here just as in the
    // synopsis.
    rest.erase(0, rest.find(' ') + 1);
    rest.erase(0, rest.find(' ') + 1);
    // The newline after the description must stay: option_items() begins with .TP, which would be
    // printed as text in the middle of a line.
    page += roff(rest) + "\n.PP\n" + roff(c.description) + "\n" + option_items(c.options);
  }

  // The status for an empty image folder comes from the constant, so it follows a change there;
  // the other numbers are literals and have to be kept in step by hand.
  page += ".SH \"EXIT STATUS\"\n"
          ".TP\n0\na completed run, also when some images failed (their rows say so); a command that did its work\n"
          ".TP\n1\nany other error: a model, weights or mean file that cannot be read, a result folder that cannot "
          "be written, a full disk; the message names the file or option\n"
          ".TP\n2\na usage error: an unknown or mistyped option, a value that does not convert or that no image "
          "could take\n"
          ".TP\n" + std::to_string(no_images_exit) +
          "\nthe image folder holds no image file; nothing is written (\\fB\\-\\-allow\\-empty\\fR runs anyway, and "
          "a shard of a sharded run is never refused for it)\n"
          ".TP\n130\nstopped by an interrupt (Ctrl\\-C): the reports hold the rows so far\n";

  // The engine variable's name and the list of engines come from the library, so a new engine
  // shows up here without an edit.
  page += ".SH ENVIRONMENT\n"
          ".TP\n.B " + roff(cls_pred::engine_env) + "\nthe default engine of the process (one of " +
          roff(cls_pred::engine_names_text()) + "); \\fB\\-\\-engine\\fR and the model configuration win\n"
          ".TP\n.BR SLURM_ARRAY_TASK_ID \", \" SLURM_ARRAY_TASK_COUNT\nthe shard of a Slurm array task, "
          "when \\fB\\-\\-shard\\fR is not given\n"
          ".TP\n.B OPENCV_LOG_LEVEL\nOpenCV's own log level; without it, OpenCV logs errors only\n"
          ".TP\n.B OPENCV_OPENCL_DEVICE\nthe OpenCL device OpenCV uses for a network run on the GPU\n";

  page += ".SH FILES\n"
          ".TP\n\\fIPRED_DIR\\fR/\\fINAME\\fR/summary.txt, tm.csv, detail.csv, results.csv\nthe reports of a run "
          "over the folder \\fINAME\\fR: the verdicts per class, the times, one row per image, the top classes per "
          "image\n"
          ".TP\n\\fIPRED_DIR\\fR/\\fINAME\\fR/run.json\nthe record of the run, read by \\fB\\-\\-resume\\fR and the "
          "commands\n"
          ".TP\n\\fIPRED_DIR\\fR/\\fINAME\\fR/images_pred/, images_mark/\nthe images by verdict and the marked "
          "images, with \\fB\\-\\-save_img True\\fR and \\fB\\-\\-save_mark True\\fR\n"
          ".TP\n\\fIPRED_DIR\\fR/\\fINAME\\fR/report.html\nthe report page (\\fB\\-\\-report\\fR or \\fBcls_pred "
          "report\\fR)\n"
          ".TP\n\\fIPRED_DIR\\fR/\\fINAME\\fR/eval.json, confusion.csv, pr_curves.csv\nwritten by \\fBcls_pred "
          "eval\\fR and \\fBcls_pred tune\\fR\n"
          ".TP\n\\fIprefix\\fR/" + roff(full_tool) +
          "\nthe part of the tool that runs networks; \\fBcls_pred\\fR runs merge, eval and tune itself and hands "
          "every other command to it (\\fIprefix\\fR is that of bin/cls_pred, /usr in the Debian package)\n";

  // Between .nf and .fi filling is off, which keeps each command on its own line; .RS and .RE
  // indent the block. These literals bypass roff(), so hyphens in options need their "\-" typed
  // here.
  page += ".SH EXAMPLES\n"
          "Classify the images of photos/ into results/photos/, with the marked images:\n"
          ".PP\n.RS\n.nf\n"
          "cls_pred \\-\\-model_config model.json \\-\\-img_dir photos \\-\\-pred_dir results \\-\\-save_img True\n"
          ".fi\n.RE\n.PP\n"
          "Check everything first and say what the run would do, writing nothing:\n"
          ".PP\n.RS\n.nf\n"
          "cls_pred \\-\\-model_config model.json \\-\\-img_dir photos \\-\\-pred_dir results \\-\\-check\n"
          ".fi\n.RE\n.PP\n"
          "Four shards on four machines, then one result folder:\n"
          ".PP\n.RS\n.nf\n"
          "cls_pred \\-\\-model_config model.json \\-\\-img_dir photos \\-\\-pred_dir results \\-\\-shard 0/4\n"
          "cls_pred merge results/photos\n"
          ".fi\n.RE\n.PP\n"
          "Figures against labels, thresholds for a precision of 0.95, the report page:\n"
          ".PP\n.RS\n.nf\n"
          "cls_pred eval results/photos \\-\\-labels labels.csv\n"
          "cls_pred tune results/photos \\-\\-labels labels.csv \\-\\-model_config model.json \\-\\-precision 0.95 "
          "\\-\\-out tuned.json\n"
          "cls_pred report results/photos \\-\\-labels labels.csv\n"
          ".fi\n.RE\n.PP\n"
          "A Caffe model as ONNX:\n"
          ".PP\n.RS\n.nf\n"
          "cls_pred convert \\-\\-def deploy.prototxt \\-\\-net weights.caffemodel \\-\\-out model.onnx\n"
          ".fi\n.RE\n";

  // .BR alternates bold and roman and joins its arguments without a space, giving sbatch(1).
  page += ".SH \"SEE ALSO\"\n.BR sbatch (1)\n.PP\nThe README and the pages of docs/ in the documentation of the "
          "package (/usr/share/doc/cls\\-pred/).\n";
  return page;
}

}  // namespace cli
