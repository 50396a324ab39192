/*
 * Keeps the texts and value kinds of the options and commands in lists, and renders the help from
 * them. tool_option_entries and command_entries build their list at the first call and hand out
 * the same one afterwards, so references into it stay valid; predictor_option_entries makes a new
 * list from the library's option table at each call. command_help picks a column for a command's
 * options and passes them to options_block, which lays out the lines and wraps the help. The bash
 * completion reads flags, values and kinds from the same entries, and calibrate takes its usage
 * text from them.
 */
#include "command_table.h"

#include <algorithm>
#include <stdexcept>
#include <variant>

#include "cls_pred/network/engine.h"
#include "cls_pred/setup/option_table.h"

namespace cli {

namespace {

// Functions, not objects: the tables may be read while other files' objects are initialised.
const std::vector<std::string>& log_levels() {
  static const std::vector<std::string> levels = {"debug", "info", "error"};
  return levels;
}

// The level names stand in the help as prose and in log_levels() as the values completion offers.
// A new level has to be added to both, and to the help of merge's own --log_level entry.
option_entry log_level_option() {
  return {"--log_level", "LEVEL",
                                    "debug, info or error (default info); log lines go to stderr, level first; with "
                                    "error, a terminal shows one progress line in place of the per-image lines",
                                    value_kind::other, log_levels()};
}
// Shared by eval and tune. report describes its --labels itself, so a change here does not reach
// it.
option_entry labels_option() {
  return {"--labels", "FILE", "CSV with a header 'file,label' and one row per image", value_kind::file};
}

// The text names the current default engines, so it is put together at run time.
// tool_option_entries stores it at its first call, and later calls show the same text.
std::string engine_help() {
  return "what loads the network: caffe (OpenCV's Caffe importer), onnx (our Caffe reader, converted to ONNX in "
         "memory, run by OpenCV's ONNX importer) or native (our Caffe reader and our own forward pass on oneDNN, CPU "
         "only); default " +
         cls_pred::built_in_engine() + ", or onnx for a network native cannot run and " + cls_pred::opencv_engine() +
         " in GPU mode (" + cls_pred::engine_env + " changes it); an ONNX model (--net MODEL.onnx) runs alike under each";
}

/// `text` in lines of at most 80 columns, the first from `first_column`, the others after `indent` spaces.
std::string wrapped(const std::string& text, std::size_t first_column, std::size_t indent) {
  // Words gather in line until the next one would pass column 80, then line moves to out. Only
  // spaces separate words, so a newline inside text would count as part of a word and not reset
  // the column. The caller has already filled the columns before first_column, and adds the
  // closing newline.
  std::string out, line;
  std::size_t column = first_column;
  for (std::size_t start = 0; start < text.size();) {
    std::size_t end = text.find(' ', start);
    if (end == std::string::npos) end = text.size();
    const std::string word = text.substr(start, end - start);
    // The 1 is the space before the word. With column 22 and 50 characters in line, a word of 7
    // ends at 80 and fits, while one of 8 breaks. An empty line takes its word whatever the
    // length, so a word too long for the width does not leave a blank line before it.
    if (!line.empty() && column + line.size() + 1 + word.size() > 80) {
      out += line + "\n" + std::string(indent, ' ');
      column = indent;
      line.clear();
    }
    line += (line.empty() ? "" : " ") + word;
    start = end + 1;
  }
  return out + line;
}

}  // namespace

const std::vector<option_entry>& tool_option_entries() {
  using k = value_kind;
  // An entry without a kind is value_kind::other with no fixed values, for which completion offers
  // nothing. A switch has kind none and an empty metavar; the help and the completion test the
  // metavar, so the two have to agree. The order here is the order of the help.
  static const std::vector<option_entry> entries = {
      {"--version", "", "show the version and exit", k::none},
      {"--model_config", "FILE",
       "JSON model description: \"classes\" (a list) or \"labels\" (a file, one class a line), \"thresholds\" "
       "(class to threshold), optional \"default_threshold\", \"index\" and \"args\" (default predictor options; "
       "relative paths are taken from the file's folder) and \"input\" (the network's preprocessing and output: "
       "channel_order, input_scale, mean_values, std_values, mean_mode, resize_shorter, output_blob, output_softmax, "
       "image_ext, engine, decode_scale, compute_type, calibration)",
       k::file},
      log_level_option(),
      {"--shard", "I/N",
       "classify only shard I of N of the folder (0 <= I < N), into the result folder's shard-IIII-of-NNNN; taken "
       "from SLURM_ARRAY_TASK_ID/SLURM_ARRAY_TASK_COUNT when absent"},
      {"--jobs", "N",
       "read and predict on N workers, N networks loaded (default: the cores this process may use); 1 is one image "
       "at a time"},
      {"--report", "",
       "write report.html (a page of the results with thumbnails) into the result folder at the end of a completed "
       "run",
       k::none},
      {"--ext", "LIST",
       "file endings that count as images, comma-separated, any case (default: jpg; e.g. jpg,jpeg,png,heic,avif)"},
      {"--engine", "NAME", engine_help(), k::other, cls_pred::engine_names()},
      {"--decode_scale", "MODE",
       "full (default: every pixel, as OpenCV reads it) or auto: JPEGs decoded at 1/2, 1/4 or 1/8 (DCT scaling) "
       "where that still leaves twice the pixels the later steps sample; for photos much larger than the "
       "network's input",
       k::other, {"full", "auto"}},
      {"--compute_type", "TYPE",
       "what engine native computes in: float32 (default), bfloat16 (needs AVX512_BF16) or int8 (needs VNNI and a "
       "calibration from cls_pred calibrate); the output layer and the softmax stay in float32",
       k::other, {"float32", "bfloat16", "int8"}},
      {"--top_k", "K", "classes listed per image in results.csv (default 5)"},
      {"--recursive", "",
       "images in sub-folders at any depth too, named by their relative path (cat/0001.jpg), in sorted order",
       k::none},
      {"--list", "FILE",
       "classify the files FILE names, one a line, in its order (relative to --img_dir, or absolute; # lines "
       "ignored)",
       k::file},
      {"--video_ext", "LIST",
       "file endings of videos, classified frame by frame (rows clip.mp4#000123); default none"},
      {"--frame_step", "N", "every N-th frame of a video (default 1)"},
      {"--frame_rate", "F", "about F frames per second of video time, in place of --frame_step"},
      {"--allow-empty", "", "a folder without any image is a run, not an error (exit 3)", k::none},
      {"--resume", "",
       "continue the interrupted run of the result folder (its run.json): finished files are skipped, the rest "
       "appended; starts a folder without one, leaves a finished run as it is",
       k::none},
      {"--check", "", "check everything, load the network and say what a run would do, writing nothing", k::none},
  };
  return entries;
}

// Each entry is derived from the library's option table, so an option added there reaches the
// completion by itself. The list belongs to the caller: bash_completion_script moves the entries
// out of it.
std::vector<option_entry> predictor_option_entries() {
  std::vector<option_entry> entries;
  for (const auto& o : cls_pred::option_table()) {
    std::string metavar = o.dest;
    // Changes ASCII letters only, whatever the locale: img_dir becomes IMG_DIR, while digits and
    // underscores stay.
    for (auto& c : metavar) c = static_cast<char>(c >= 'a' && c <= 'z' ? c - 'a' + 'A' : c);
    std::string help = cls_pred::option_help(o);
    // The help ends with up to two brackets: the valid values, left out when that text is empty,
    // then the default.
    if (const auto valid = cls_pred::option_valid_values(o); !valid.empty()) help += " (" + valid + ")";
    // A default holding monostate is shown as "none"; other defaults are turned into text by str.
    help += " (default: " +
            (std::holds_alternative<std::monostate>(o.default_value) ? std::string("none") : cls_pred::str(o.default_value)) + ")";
    // is_path does not tell folders from files, so the folder options are picked by name. A new
    // one has to be named here, or completion offers files for it.
    const value_kind kind = !o.is_path ? value_kind::other : o.flag == "--img_dir" || o.flag == "--pred_dir"
                                                                 ? value_kind::dir
                                                                 : value_kind::file;
    // Completion tests the choices before the kind, so an option with choices offers these even
    // when it is a path.
    entries.push_back({o.flag, metavar, help, kind, cls_pred::option_choices(o)});
  }
  return entries;
}

// command_named finds entries by name and bash_completion_script makes a case arm of each name, so
// names have to be unique and free of characters special to a shell pattern.
const std::vector<command_entry>& command_entries() {
  using k = value_kind;
  // Descriptions and option helps are written without line breaks, since they are wrapped when
  // rendered. A usage is printed as it stands, so a long one carries its own line break and
  // indent, as tune's does.
  static const std::vector<command_entry> entries = {
      {"merge",
       "usage: cls_pred merge RESULT_DIR [--allow-partial] [--log_level LEVEL]",
       "combine the shard folders of a sharded run",
       "Combines the shard-IIII-of-NNNN folders of RESULT_DIR (runs with --shard I/N) into its summary.txt, tm.csv, "
       "detail.csv, images_pred and images_mark, as one run over the sorted names would have written them. Marked "
       "images are hard-linked (copied across file systems).",
       {{"--allow-partial", "",
         "merge the complete shards even when some are missing or unfinished, and name those left out", k::none},
        {"--log_level", "LEVEL", "debug, info or error (default info)", k::other, log_levels()}}},
      {"eval",
       "usage: cls_pred eval RESULT_DIR [--labels FILE | --labels-from-folders] [--thresholds FILE]",
       "figures of results.csv against labels",
       "Evaluates the results.csv of RESULT_DIR. Without labels: verdicts per class, \"None\" verdicts and failed "
       "files. With labels: coverage, top-1 and top-K accuracy, per-class precision, recall, F1 and support with "
       "macro and weighted averages, and the confusion matrix, printed and written to RESULT_DIR/eval.json and "
       "RESULT_DIR/confusion.csv.",
       {labels_option(),
        {"--labels-from-folders", "",
         "each image's first folder is its class (a run with --recursive over class folders: cat/0001.jpg is a cat)",
         k::none},
        {"--thresholds", "FILE",
         "a model configuration whose thresholds are applied to the verdicts first (the results of a run with all "
         "thresholds 0 keep every verdict)",
         k::file}}},
      {"tune",
       "usage: cls_pred tune RESULT_DIR --labels FILE --model_config FILE (--precision P | --recall R) --out FILE\n"
       "       (--labels-from-folders in place of --labels FILE: each image's first folder is its class)",
       "per-class thresholds for a precision or a recall",
       "Chooses per-class thresholds from the labelled results.csv of RESULT_DIR (a run with all thresholds 0): the "
       "lowest threshold at which a class's precision reaches P, or the highest at which its recall stays at least "
       "R. Writes a copy of the model configuration with these thresholds to --out, and the precision/recall curves "
       "to RESULT_DIR/pr_curves.csv.",
       {labels_option(),
        {"--labels-from-folders", "", "each image's first folder is its class (cat/0001.jpg is a cat)", k::none},
        {"--model_config", "FILE", "the model configuration the results were made with", k::file},
        {"--precision", "P", "the precision each class should reach (0 < P <= 1)"},
        {"--recall", "R", "the recall each class should keep (0 < R <= 1)"},
        {"--out", "FILE", "where the tuned model configuration goes", k::file}}},
      {"report",
       "usage: cls_pred report RESULT_DIR [--labels FILE] [--img_dir DIR] [--labels-from-folders]",
       "the result folder's report page",
       "Writes report.html, report_data.js and thumbs/ into RESULT_DIR (a folder with results.csv): a page to open "
       "in any browser, offline, with the run, the verdicts per class, the confidence histogram, a gallery of every "
       "image and the failed files.",
       {{"--labels", "FILE",
         "CSV with the columns file,label: adds the accuracy figures, the per-class table and the confusion matrix "
         "(without it, the labels of an earlier cls_pred eval are used when its eval.json is there)",
         k::file},
        {"--labels-from-folders", "", "each image's first folder is its class (cat/0001.jpg is a cat)", k::none},
        {"--img_dir", "DIR",
         "the images, for the thumbnails (default: the img_dir of run.json; without either, the thumbnails already "
         "in thumbs/ are shown)",
         k::dir}}},
      {"convert",
       "usage: cls_pred convert --def NET.prototxt --net WEIGHTS.caffemodel --out MODEL.onnx",
       "write a Caffe model as ONNX",
       "Reads a Caffe model (a .prototxt definition and its .caffemodel weights, either generation of the format) "
       "with the project's own reader, converts it to ONNX, passes ONNX's checker on it and writes it to "
       "MODEL.onnx; prints its inputs, outputs and operator set. The tool runs the file as it is (--net "
       "MODEL.onnx), as do other ONNX runtimes. Nothing is written when the model cannot be read or holds a layer "
       "the converter does not take.",
       {{"--def", "NET.prototxt", "the network definition (text format)", k::file},
        {"--net", "WEIGHTS.caffemodel", "the trained weights (binary format)", k::file},
        {"--out", "MODEL.onnx", "the file to write (replaced when it exists)", k::file}}},
      {"calibrate",
       "usage: cls_pred calibrate --model_config FILE --img_dir DIR [--images N] --out FILE",
       "int8 scales, and a model configuration using them",
       "Runs the model configuration's network on engine native in float32 over the first N images of DIR (in "
       "sorted order), each preprocessed as a run preprocesses it, and records the range of every value of the "
       "network (its 99.99th percentile of magnitudes per image, the largest over the images) and the largest "
       "weight of each output channel. Writes the calibration file beside FILE (FILE's name with "
       ".calibration.json) and FILE: the model configuration with \"input\": {\"engine\": \"native\", "
       "\"compute_type\": \"int8\", \"calibration\": ...}, which runs the network in int8 with those scales. The calibration names the "
       "network's files and a fingerprint of its definition and weights: another network refuses it.",
       {{"--model_config", "FILE", "the model configuration whose network is calibrated", k::file},
        {"--img_dir", "DIR", "the images (the configuration's image_ext files, as a run lists them)", k::dir},
        {"--images", "N", "how many of them (default 200)"},
        {"--out", "FILE", "the int8 model configuration to write (not the one read)", k::file}}},
  };
  return entries;
}

// The match is exact, and case counts. The reference points into the static table, so it may be
// kept. calibrate_command looks itself up here for its help and its usage errors, so renaming its
// entry would make those throw std::out_of_range instead.
const command_entry& command_named(const std::string& name) {
  for (const auto& c : command_entries())
    if (c.name == name) return c;
  throw std::out_of_range("no command " + name);
}

std::string options_block(const std::vector<option_entry>& options, std::size_t column, bool with_help) {
  std::string out;
  const auto entry = [&](const std::string& head, const std::string& help) {
    // At least two spaces part head and help. With column 21, a head of 19 characters shares the
    // line with its help; one of 20 gets its own line, and the help starts below at column 21.
    if (head.size() + 2 <= column)
      out += head + std::string(column - head.size(), ' ') + wrapped(help, column, column) + "\n";
    else
      out += head + "\n" + std::string(column, ' ') + wrapped(help, column, column) + "\n";
  };
  if (with_help) entry("  -h, --help", "show this help message and exit");
  for (const auto& o : options) entry("  " + o.flag + (o.metavar.empty() ? "" : " " + o.metavar), o.help);
  return out;
}

std::string command_help(const command_entry& command) {
  std::size_t column = 0;
  for (const auto& o : command.options) {
    // Has to equal the length of the head options_block builds: two spaces, the flag, then a space
    // and the metavar if there is one. --model_config FILE gives 2 + 14 + 1 + 4 = 21.
    const std::size_t head = 2 + o.flag.size() + (o.metavar.empty() ? 0 : 1 + o.metavar.size());
    // Longer heads have no say, so one long flag does not push all the help to the right. For
    // eval, --thresholds FILE has 19 characters and sets column 21; --labels-from-folders has 23,
    // is passed over and gets its own line.
    if (head <= 22) column = std::max(column, head + 2);
  }
  return command.usage + "\n\n" + wrapped(command.description, 0, 0) + "\n\noptions:\n" +
         options_block(command.options, std::max<std::size_t>(column, 13), true);
}

}  // namespace cli
