#include "cls_pred/report/report_page.h"

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <cstdio>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <map>
#include <set>
#include <sstream>
#include <system_error>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "cls_pred/batch/report_files.h"
#include "cls_pred/batch/results_rows.h"
#include "cls_pred/common/csv.h"
#include "cls_pred/common/paths.h"
#include "cls_pred/errors.h"
#include "cls_pred/evaluation/eval_report.h"
#include "cls_pred/evaluation/folder_labels.h"
#include "cls_pred/evaluation/metrics.h"
#include "cls_pred/evaluation/results_table.h"
#include "cls_pred/output/row_names.h"
#include "cls_pred/output/thumbs.h"
#include "cls_pred/report/report_page_html.h"

namespace cls_pred {
namespace {

namespace fs = std::filesystem;
using json = nlohmann::json;

bool is_file(const std::string& path) {
  std::error_code ec;
  return fs::is_regular_file(path, ec);
}

std::string read_text(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) throw error("cannot read '" + path + "'");
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

std::optional<json> read_json_if_there(const std::string& path) {
  if (!is_file(path)) return std::nullopt;
  try {
    return json::parse(read_text(path));
  } catch (const json::exception& e) {
    throw error("'" + path + "' is not valid JSON: " + e.what());
  }
}

/// Replaces `path` whole: a reader never sees half a file, a failed write leaves the old one.
void write_whole(const std::string& path, const std::string& text) {
  const std::string part = path + ".part";
  {
    std::ofstream out(part, std::ios::binary | std::ios::trunc);
    out << text;
    out.flush();
    if (!out) {
      std::remove(part.c_str());
      throw error("cannot write '" + path + "'");
    }
  }
  std::error_code ec;
  fs::rename(part, path, ec);
  if (ec) {
    std::remove(part.c_str());
    throw error("cannot write '" + path + "': " + ec.message());
  }
}

/// pr_curves.csv as one entry per class, in the file's order.
json read_pr_curves(const std::string& path) {
  const csv_rows rows = read_csv(path);
  if (rows.empty() || rows[0] != std::vector<std::string>{"class", "threshold", "precision", "recall"})
    throw error(path + ": expected the header \"class,threshold,precision,recall\"");
  json curves = json::array();
  for (std::size_t r = 1; r < rows.size(); ++r) {
    const auto& f = rows[r];
    if (f.size() != 4) throw error(fmt::format("{}, row {}: {} fields where the header has 4", path, r + 1, f.size()));
    json point = json::array();
    for (std::size_t i = 1; i < 4; ++i) {
      std::size_t used = 0;
      double v = 0;
      try {
        v = std::stod(f[i], &used);
      } catch (const std::exception&) {
      }
      if (used != f[i].size() || f[i].empty())
        throw error(fmt::format("{}, row {}: column '{}' holds '{}', not a number", path, r + 1, rows[0][i], f[i]));
      point.push_back(v);
    }
    if (curves.empty() || curves.back()["class"] != f[0]) curves.push_back({{"class", f[0]}, {"points", json::array()}});
    curves.back()["points"].push_back(std::move(point));
  }
  return curves;
}

std::string utc_now() {
  const std::time_t t = std::chrono::system_clock::to_time_t(std::chrono::system_clock::now());
  std::tm tm{};
  gmtime_r(&t, &tm);
  char text[32];
  std::strftime(text, sizeof text, "%Y-%m-%dT%H:%M:%SZ", &tm);
  return text;
}

std::string absolute_text(const std::string& path) {
  std::error_code ec;
  const fs::path p = fs::absolute(path, ec);
  return ec ? path : p.lexically_normal().string();
}

/// The class names the page refers to by index: the model's order, then every other name of the
/// results and labels, sorted.
std::vector<std::string> class_table(const results_table& table, const std::vector<std::string>& order,
                                     const labels_list& labels) {
  std::vector<std::string> out;
  std::set<std::string> seen, rest;
  for (const auto& c : order)
    if (seen.insert(c).second) out.push_back(c);
  for (const auto& r : table.rows) {
    if (r.verdict) rest.insert(r.verdict->first);
    for (const auto& t : r.top) rest.insert(t.first);
  }
  for (const auto& l : labels) rest.insert(l.second);
  for (const auto& c : rest)
    if (seen.insert(c).second) out.push_back(c);
  return out;
}

/// The data file: JSON handed to JSON.parse as one string literal, which browsers read many times
/// faster than the same data as a script's own literals (a 1000-class confusion matrix: 0.9 s).
std::string data_script(const std::string& json_text) {
  std::string out = "window.CLS_PRED_REPORT = JSON.parse('";
  out.reserve(json_text.size() + json_text.size() / 16 + 64);
  for (char c : json_text) {
    if (c == '\\' || c == '\'') out += '\\';
    out += c;
  }
  return out + "');\n";
}

}  // namespace

const std::string& report_page_html() {
  static const std::string page = generated::report_page_html;
  return page;
}

report_written write_report(const report_options& options) {
  const std::string& dir = options.result_dir;
  const std::string results_path = path_join(dir, results_file_name);
  if (!is_file(results_path))
    throw error("no " + std::string(results_file_name) + " in the result folder '" + dir + "'; a run writes it");
  const csv_rows csv = read_csv(results_path);
  const results_table table = parse_results(csv, results_path);
  const std::optional<json> run = read_json_if_there(path_join(dir, "run.json"));

  // Labels: given, or those of an earlier cls_pred eval. The figures are computed afresh from
  // results.csv either way, so that they always agree with the images the page joins to them.
  std::optional<std::string> labels_path = options.labels;
  bool from_folders = options.labels_from_folders;
  if (!labels_path && !from_folders) {
    const auto earlier = read_json_if_there(path_join(dir, eval_json_file_name));
    if (earlier && earlier->contains("labels") && (*earlier)["labels"].is_string()) {
      const std::string earlier_labels = (*earlier)["labels"].get<std::string>();
      if (earlier_labels == folder_labels_source) from_folders = true;
      else if (is_file(earlier_labels)) labels_path = earlier_labels;
    }
  }
  if (from_folders) labels_path = folder_labels_source;
  const labels_list labels = from_folders ? labels_from_folders(table)
                             : labels_path ? read_labels_csv(*labels_path)
                                           : labels_list{};
  std::vector<std::string> order = model_class_order(dir, table, labels);
  std::optional<json> eval;
  if (labels_path) {
    const evaluation e = evaluate(table, labels, order);
    eval = json::parse(eval_json(e, results_path, *labels_path));
  }
  std::map<std::string, std::string> label_of(labels.begin(), labels.end());

  // Thumbnails from the image folder when it is known; else whatever thumbs/ holds already.
  std::optional<std::string> img_dir = options.img_dir;
  if (!img_dir && run && run->contains("img_dir") && (*run)["img_dir"].is_string()) img_dir = (*run)["img_dir"].get<std::string>();
  std::vector<std::string> names;
  names.reserve(table.rows.size());
  for (const auto& r : table.rows) names.push_back(r.name);
  std::vector<bool> thumbs(names.size(), false);
  std::error_code ec;
  if (img_dir && fs::is_directory(*img_dir, ec)) {
    thumbs = write_thumbs(dir, *img_dir, names);
  } else {
    for (std::size_t i = 0; i < names.size(); ++i) {
      if (!fs::path(names[i]).is_absolute()) relative_name(names[i], "image name");  // never a path outside
      thumbs[i] = is_file(path_join(path_join(dir, thumbs_dir_name), thumb_name(names[i])));
    }
  }

  const std::vector<std::string> classes = class_table(table, order, labels);
  std::map<std::string, int> index;
  for (std::size_t i = 0; i < classes.size(); ++i) index.emplace(classes[i], static_cast<int>(i));

  report_written w;
  json im_name = json::array(), im_status = json::array(), im_cls = json::array(), im_conf = json::array(),
       im_top = json::array(), im_thumb = json::array(), im_marked = json::array(), im_label = json::array();
  double time_pred_total = 0;
  const std::string marked_dir = path_join(dir, "images_pred");
  const bool have_marked = fs::is_directory(marked_dir, ec);
  for (std::size_t i = 0; i < table.rows.size(); ++i) {
    const verdict_row& r = table.rows[i];
    const std::string& result = csv[i + 1][2];  // the result text and time_pred, beside what eval reads
    const std::string& time_pred = csv[i + 1].back();
    const bool ok = r.ok();
    if (!ok) ++w.failed;
    im_name.push_back(r.name);
    im_status.push_back(ok ? "" : r.status);
    im_cls.push_back(r.verdict ? index.at(r.verdict->first) : -1);
    im_conf.push_back(r.verdict ? json(r.verdict->second) : json());
    json top = json::array();
    for (std::size_t t = 0; t < r.top.size() && t < 3; ++t) {
      top.push_back(index.at(r.top[t].first));
      top.push_back(r.top[t].second);
    }
    im_top.push_back(std::move(top));
    const std::string tn = thumb_name(r.name);
    im_thumb.push_back(thumbs[i] ? (tn == r.name ? json(1) : json(tn)) : json(0));
    if (thumbs[i]) ++w.thumbs;
    // The default file prefix of a marked image is the result text and "_".
    const std::string marked = marked_image_name(result + "_", r.name);
    const bool linked = ok && have_marked && marked.find("..") == std::string::npos && is_file(path_join(marked_dir, marked));
    im_marked.push_back(linked ? json(marked) : json(0));
    if (labels_path) {
      const auto l = label_of.find(r.name);
      im_label.push_back(l == label_of.end() ? -1 : index.at(l->second));
    }
    if (!time_pred.empty()) time_pred_total += std::strtod(time_pred.c_str(), nullptr);
  }

  json data = {{"version", CLS_PRED_VERSION},
               {"written", utc_now()},
               {"folder", absolute_text(dir)},
               {"folder_name", path_split(fs::path(absolute_text(dir)).string()).second},
               {"run", run ? *run : json()},
               {"img_dir", img_dir ? json(absolute_text(*img_dir)) : json()},
               {"labels", from_folders ? json(folder_labels_source) : labels_path ? json(absolute_text(*labels_path)) : json()},
               {"k", table.k},
               {"classes", classes},
               {"time_pred_total", time_pred_total},
               {"eval", eval ? *eval : json()},
               {"pr_curves", json()}};
  const std::string summary_path = path_join(dir, "summary.txt");
  data["summary"] = is_file(summary_path) ? json(read_text(summary_path)) : json();
  const std::string pr_path = path_join(dir, pr_curves_file_name);
  if (is_file(pr_path)) {
    data["pr_curves"] = read_pr_curves(pr_path);
    w.pr_curves = true;
  }
  data["images"] = {{"name", std::move(im_name)}, {"status", std::move(im_status)}, {"cls", std::move(im_cls)},
                    {"conf", std::move(im_conf)}, {"top", std::move(im_top)},       {"thumb", std::move(im_thumb)},
                    {"marked", std::move(im_marked)}, {"label", std::move(im_label)}};

  // Invalid UTF-8 in a file name is shown replaced rather than failing the page.
  write_whole(path_join(dir, report_data_name),
              data_script(data.dump(-1, ' ', false, json::error_handler_t::replace)));
  w.page = path_join(dir, report_page_name);
  write_whole(w.page, report_page_html());
  w.rows = table.rows.size();
  w.evaluated = eval.has_value();
  return w;
}

}  // namespace cls_pred
