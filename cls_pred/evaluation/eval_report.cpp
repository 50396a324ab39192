/*
 * Renders finished evaluation figures as JSON, CSV and aligned text, and writes text to files. The
 * formatters compute no metrics beyond percentages and remaining counts. The confusion matrix is
 * expected with one row per class, in the order of `classes`, and one column more than there are
 * classes, the last being "None". The curves can go straight to a stream, which the callback form
 * of write_text_file provides, so a large table need not be held in memory.
 */
#include "cls_pred/evaluation/eval_report.h"

#include <algorithm>
#include <cmath>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <system_error>

#include <fmt/format.h>

#include "cls_pred/common/csv.h"
#include "cls_pred/errors.h"

namespace cls_pred {
namespace {

std::string json_text(const std::string& s) {
  std::string out = "\"";
  for (const unsigned char c : s) {
    if (c == '"' || c == '\\') {
      out += '\\';
      out += static_cast<char>(c);
    } else if (c < 0x20) {
      out += fmt::format("\\u{:04x}", c);
    } else {
      out += static_cast<char>(c);
    }
  }
  return out + "\"";
}

// JSON has no notation for NaN or infinity, so an undefined figure becomes null.
std::string json_number(double v) { return std::isfinite(v) ? fmt::format("{}", v) : "null"; }

std::string json_names(const std::vector<std::string>& names) {
  std::string out = "[";
  for (std::size_t i = 0; i < names.size(); ++i) out += (i ? ", " : "") + json_text(names[i]);
  return out + "]";
}

// Doubled braces are fmt's escape for literal ones. The averages leave out the name because their
// JSON key already says which they are.
std::string json_figures(const class_figures& f, bool with_name) {
  return fmt::format("{{{}\"precision\": {}, \"recall\": {}, \"f1\": {}, \"support\": {}}}",
                     with_name ? "\"class\": " + json_text(f.name) + ", " : "", json_number(f.precision),
                     json_number(f.recall), json_number(f.f1), f.support);
}

// One of three gives "33.3 % (1/3)". A zero total gets its own text instead of a division by zero.
std::string percent(std::size_t a, std::size_t b) {
  return b ? fmt::format("{:.1f} % ({}/{})", 100.0 * static_cast<double>(a) / static_cast<double>(b), a, b)
           : "- (0 images)";
}

// The cap keeps one very long name from widening the whole table. Such a name is still printed in
// full, since a fmt width is a minimum, and only its own row shifts.
std::size_t name_width(const std::vector<std::string>& names, std::size_t least) {
  std::size_t w = least;
  for (const auto& n : names) w = std::max(w, n.size());
  return std::min<std::size_t>(w, 40);
}

std::string listed(const std::string& what, const std::vector<std::string>& names) {
  if (names.empty()) return "";
  std::string out = fmt::format("{} ({}):\n", what, names.size());
  // Shows at most 20 names: of 23, the first 20 are followed by "... and 3 more".
  for (std::size_t i = 0; i < names.size() && i < 20; ++i) out += "  " + names[i] + "\n";
  if (names.size() > 20) out += fmt::format("  ... and {} more\n", names.size() - 20);
  return out;
}

}  // namespace

std::string eval_json(const evaluation& e, const std::string& results_path, const std::string& labels_path,
                      const std::optional<std::string>& thresholds_path) {
  std::string j = "{\n";
  j += fmt::format("  \"results\": {},\n  \"labels\": {},\n  \"thresholds\": {},\n", json_text(results_path),
                   json_text(labels_path), thresholds_path ? json_text(*thresholds_path) : "null");
  j += fmt::format("  \"k\": {},\n  \"rows\": {},\n  \"failed\": {},\n  \"labelled\": {},\n  \"evaluated\": {},\n"
                   "  \"with_verdict\": {},\n  \"coverage\": {},\n",
                   e.k, e.rows, e.failed, e.labelled, e.evaluated, e.with_verdict, json_number(e.coverage));
  j += fmt::format("  \"top1_accuracy\": {},\n  \"topk_accuracy\": {},\n  \"top1_accuracy_with_verdict\": {},\n"
                   "  \"topk_accuracy_with_verdict\": {},\n",
                   json_number(e.top1_accuracy), json_number(e.topk_accuracy), json_number(e.top1_accuracy_with_verdict),
                   json_number(e.topk_accuracy_with_verdict));
  j += "  \"classes\": [";
  // The separator goes before each element, so no trailing comma appears, which JSON forbids. With
  // no classes the array closes on the same line as [].
  for (std::size_t i = 0; i < e.classes.size(); ++i) j += (i ? ",\n    " : "\n    ") + json_figures(e.classes[i], true);
  j += e.classes.empty() ? "],\n" : "\n  ],\n";
  j += "  \"macro_avg\": " + json_figures(e.macro_avg, false) + ",\n";
  j += "  \"weighted_avg\": " + json_figures(e.weighted_avg, false) + ",\n";
  std::vector<std::string> names, predicted;
  for (const auto& c : e.classes) names.push_back(c.name);
  // The predicted side has the extra "None" column, so the two name lists differ in length by one.
  predicted = names;
  predicted.push_back("None");
  j += "  \"confusion\": {\"true\": " + json_names(names) + ", \"predicted\": " + json_names(predicted) +
       ", \"matrix\": [";
  for (std::size_t r = 0; r < e.confusion.size(); ++r) {
    j += r ? ",\n    [" : "\n    [";
    for (std::size_t c = 0; c < e.confusion[r].size(); ++c) j += fmt::format("{}{}", c ? ", " : "", e.confusion[r][c]);
    j += "]";
  }
  j += e.confusion.empty() ? "]},\n" : "\n  ]},\n";
  j += "  \"labels_not_in_results\": " + json_names(e.labels_not_in_results) + ",\n";
  j += "  \"results_not_in_labels\": " + json_names(e.results_not_in_labels) + "\n}\n";
  return j;
}

std::string confusion_csv(const evaluation& e) {
  std::vector<std::string> header = {"true"};
  for (const auto& c : e.classes) header.push_back(c.name);
  header.push_back("None");
  std::string out = csv_line(header);
  for (std::size_t r = 0; r < e.confusion.size(); ++r) {
    // The row's name is looked up by matrix index, so the matrix must not have more rows than
    // there are classes.
    std::vector<std::string> row = {e.classes[r].name};
    for (const auto n : e.confusion[r]) row.push_back(std::to_string(n));
    out += csv_line(row);
  }
  return out;
}

// The plain {} format gives the shortest digits that read back as the same double, so a threshold
// copied from this table is exact.
void write_pr_curves_csv(std::ostream& out, const std::vector<class_curve>& curves) {
  out << csv_line({"class", "threshold", "precision", "recall"});
  for (const auto& c : curves)
    for (const auto& p : c.points)
      out << csv_line({c.name, fmt::format("{}", p.threshold), fmt::format("{}", p.precision),
                       fmt::format("{}", p.recall)});
}

std::string pr_curves_csv(const std::vector<class_curve>& curves) {
  std::ostringstream out;
  write_pr_curves_csv(out, curves);
  return out.str();
}

// The confusion matrix is printed only for up to `max_confusion` classes; above that a line names
// the file instead. This function does not write that file.
std::string eval_text(const evaluation& e, std::size_t max_confusion) {
  std::string out;
  out += fmt::format("{} results, {} failed; {} labelled, {} evaluated, {} with a verdict (coverage {})\n", e.rows,
                     e.failed, e.labelled, e.evaluated, e.with_verdict, percent(e.with_verdict, e.evaluated));
  out += fmt::format("top-1 accuracy {:<22} with a verdict {}\n", percent(e.top1_correct, e.evaluated),
                     percent(e.top1_correct_with_verdict, e.with_verdict));
  out += fmt::format("top-{} accuracy {:<22} with a verdict {}\n", e.k, percent(e.topk_correct, e.evaluated),
                     percent(e.topk_correct_with_verdict, e.with_verdict));
  std::vector<std::string> names;
  for (const auto& c : e.classes) names.push_back(c.name);
  // Only class names are measured; the names of the two average rows rely on the minimum of 12.
  const std::size_t w = name_width(names, 12);
  out += fmt::format("\n{:<{}} {:>9} {:>9} {:>9} {:>8}\n", "class", w, "precision", "recall", "f1-score", "support");
  const auto line = [&](const class_figures& f) {
    return fmt::format("{:<{}} {:>9.4f} {:>9.4f} {:>9.4f} {:>8}\n", f.name, w, f.precision, f.recall, f.f1, f.support);
  };
  for (const auto& c : e.classes) out += line(c);
  out += "\n" + line(e.macro_avg) + line(e.weighted_avg);
  if (!e.classes.empty() && e.classes.size() <= max_confusion) {
    out += "\nconfusion (rows: true class, columns: verdict)\n";
    // Starts at the width of "None" and grows with the longest count, so 12345 makes every column
    // five wide.
    std::size_t cw = 4;
    for (const auto& row : e.confusion)
      for (const auto n : row) cw = std::max(cw, std::to_string(n).size());
    out += fmt::format("{:<{}}", "", w);
    // Headings are cut to the column width: at width 4 "sparrow" shows as "spar". The rows carry
    // the full names in the same order, so a shortened heading can be resolved by position.
    for (const auto& n : names) out += fmt::format(" {:>{}}", n.substr(0, cw), cw);
    out += fmt::format(" {:>{}}\n", "None", cw);
    for (std::size_t r = 0; r < e.confusion.size(); ++r) {
      out += fmt::format("{:<{}}", names[r], w);
      for (const auto n : e.confusion[r]) out += fmt::format(" {:>{}}", n, cw);
      out += "\n";
    }
  } else if (!e.classes.empty()) {
    out += fmt::format("\nconfusion matrix of {} classes: see {}\n", e.classes.size(), confusion_file_name);
  }
  // The leading line feed belongs to the heading, so an empty list leaves no stray blank line.
  out += listed("\nlabelled files not in the results", e.labels_not_in_results);
  out += listed("\nresults without a label", e.results_not_in_labels);
  return out;
}

std::string counts_text(const verdict_counts& v, std::size_t rows) {
  std::vector<std::string> names;
  for (const auto& [n, c] : v.per_class) names.push_back(n);
  const std::size_t w = name_width(names, 12);
  // The subtraction is unsigned, so `rows` must include the None and failed ones: 10 rows with 2
  // None and 1 failed leave 7 with a verdict.
  std::string out = fmt::format("{} results: {} with a verdict, {} None, {} failed\n\n", rows,
                                rows - v.none - v.failed.size(), v.none, v.failed.size());
  out += fmt::format("{:<{}} {:>8}\n", "verdict", w, "images");
  for (const auto& [n, c] : v.per_class) out += fmt::format("{:<{}} {:>8}\n", n, w, c);
  out += fmt::format("{:<{}} {:>8}\n", "None", w, v.none);
  if (!v.failed.empty()) {
    out += fmt::format("\nfailed files ({}):\n", v.failed.size());
    for (const auto& [name, status] : v.failed) out += "  " + name + ": " + status + "\n";
  }
  return out;
}

std::string tuning_text(const std::vector<class_tuning>& tuning, tune_target target, double value) {
  std::vector<std::string> names;
  for (const auto& t : tuning) names.push_back(t.name);
  const std::size_t w = name_width(names, 12);
  const char* what = target == tune_target::precision ? "precision" : "recall";
  std::string out = fmt::format("thresholds for {} >= {} on these results\n\n", what, value);
  out += fmt::format("{:<{}} {:>22} {:>9} {:>9} {:>8}\n", "class", w, "threshold", "precision", "recall", "support");
  std::size_t unreached = 0, unseen = 0;
  for (const auto& t : tuning) {
    // A class without a threshold counts as never the verdict. It gets a line only if it has
    // labelled images, so the closing count can exceed the lines shown.
    if (!t.threshold) {
      ++unseen;
      if (t.support)
        out += fmt::format("{:<{}} {:>22} {:>9} {:>9} {:>8}  never the verdict: threshold kept\n", t.name, w, "-", "-",
                           "-", t.support);
      continue;
    }
    // Adds one for a class that missed the target; its threshold is still printed, with a note.
    unreached += !t.reached;
    out += fmt::format("{:<{}} {:>22} {:>9.4f} {:>9.4f} {:>8}{}\n", t.name, w, fmt::format("{}", *t.threshold),
                       t.precision, t.recall, t.support,
                       t.reached ? "" : fmt::format("  NOT REACHED: the best {} here", what));
  }
  // The classes that reach the target are what remains: 10 classes with 2 unreached and 3 never
  // the verdict leave 5.
  out += fmt::format("\n{} classes: {} reach {} >= {}, {} do not (their best is set), {} never the verdict\n",
                     tuning.size(), tuning.size() - unreached - unseen, what, value, unreached, unseen);
  return out;
}

void write_text_file(const std::string& path, const std::string& text) {
  write_text_file(path, [&](std::ostream& out) { out << text; });
}

// Opening truncates `path`, so its former content is gone before `write` runs. `write` gets a
// binary stream, which keeps "\n" as it is on every platform.
void write_text_file(const std::string& path, const std::function<void(std::ostream&)>& write) {
  const auto folder = std::filesystem::path(path).parent_path();
  std::error_code ec;
  // A bare name such as "out.csv" has no parent, and creating an empty path would report an error.
  // A folder that already exists is no error.
  if (!folder.empty()) std::filesystem::create_directories(folder, ec);
  if (ec) throw error("cannot make the folder of '" + path + "': " + ec.message());
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  if (!out) throw error("cannot create '" + path + "'");
  write(out);
  // Closing flushes the buffer, so a failure that shows only then, such as a full disk, is caught
  // by the check after it.
  out.close();
  if (!out) throw error("cannot write '" + path + "'");
}

}  // namespace cls_pred
