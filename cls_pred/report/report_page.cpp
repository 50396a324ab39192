#include "cls_pred/report/report_page.h"

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <cstdio>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <set>
#include <sstream>
#include <system_error>
#include <unordered_map>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "cls_pred/batch/report_files.h"
#include "cls_pred/batch/results_rows.h"
#include "cls_pred/common/csv.h"
#include "cls_pred/common/file_bytes.h"
#include "cls_pred/common/paths.h"
#include "cls_pred/errors.h"
#include "cls_pred/evaluation/eval_report.h"
#include "cls_pred/evaluation/folder_labels.h"
#include "cls_pred/evaluation/label_index.h"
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

/// The data file: JSON handed to JSON.parse as one string literal, which browsers read many times
/// faster than the same data as a script's own literals (a 1000-class confusion matrix: 0.9 s).
/// `write` hands the JSON text over in pieces; the file replaces the old one whole.
void write_data_script(const std::string& path, const std::function<void(const std::function<void(const std::string&)>&)>& write) {
  write_file_whole(path, [&](std::ostream& out) {
    out << "window.CLS_PRED_REPORT = JSON.parse('";
    std::string escaped;
    write([&](const std::string& piece) {
      escaped.clear();
      for (char c : piece) {
        if (c == '\\' || c == '\'') escaped += '\\';
        escaped += c;
      }
      out << escaped;
    });
    out << "');\n";
  });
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

  // The first pass over results.csv: the class names, eval's figures and the counts. Labels from a
  // file are held as 16 bytes a file; those from the folders are the rows' own names.
  label_index labels;
  if (from_folders) {
    results_reader names(results_path);
    labels_list folder_labels;
    for (verdict_row r; names.next(r);) {
      const auto slash = r.name.find('/');
      if (slash != std::string::npos && slash != 0) folder_labels.emplace_back(r.name, r.name.substr(0, slash));
    }
    labels = label_index::of(folder_labels);
  } else if (labels_path) {
    labels = label_index::read(*labels_path);
  }
  report_written w;
  std::optional<json> eval;
  std::vector<std::string> order;
  double time_pred_total = 0;
  std::size_t k = 0;
  {
    results_reader reader(results_path);
    k = reader.k();
    evaluation_builder builder(labels, k);
    for (verdict_row r; reader.next(r);) {
      builder.add(r);
      ++w.rows;
      if (!r.ok()) ++w.failed;
      const auto& fields = reader.fields();  // time_pred, before the time column of a run over videos
      const std::string& time_pred = fields[fields.size() - (reader.timed() ? 2 : 1)];
      if (!time_pred.empty()) time_pred_total += std::strtod(time_pred.c_str(), nullptr);
    }
    order = model_class_order(dir, builder.names());
    // The class names the page refers to by index: the model's order, then every other name of
    // the results and labels, sorted.
    std::set<std::string> seen(order.begin(), order.end()), rest(builder.names().begin(), builder.names().end());
    std::vector<std::string> classes;
    for (const auto& c : order)
      if (std::find(classes.begin(), classes.end(), c) == classes.end()) classes.push_back(c);
    for (const auto& c : rest)
      if (seen.insert(c).second) classes.push_back(c);
    if (labels_path) {
      std::vector<std::string> missing;
      labels.each_file([&](const std::string& file) {
        if (!reader.has_name(file)) missing.push_back(file);
      });
      eval = json::parse(eval_json(builder.finish(order, std::move(missing)), results_path, *labels_path));
    }
    order = std::move(classes);
  }
  const std::vector<std::string>& classes = order;
  std::unordered_map<std::string, int> index;
  for (std::size_t i = 0; i < classes.size(); ++i) index.emplace(classes[i], static_cast<int>(i));
  std::vector<int> label_class(labels.classes().size(), -1);
  for (std::size_t i = 0; i < label_class.size(); ++i)
    label_class[i] = index.at(labels.classes().name(static_cast<std::uint32_t>(i)));

  // Thumbnails from the image folder when it is known; else whatever thumbs/ holds already.
  std::optional<std::string> img_dir = options.img_dir;
  if (!img_dir && run && run->contains("img_dir") && (*run)["img_dir"].is_string()) img_dir = (*run)["img_dir"].get<std::string>();
  std::error_code ec;
  const bool make_thumbs = img_dir && fs::is_directory(*img_dir, ec);
  const std::string marked_dir = path_join(dir, "images_pred");
  const bool have_marked = fs::is_directory(marked_dir, ec);

  // The second pass: the images' columns, each into a file of its own beside the data file, a
  // folder of thumbnails at a time.
  const std::string data_path = path_join(dir, report_data_name);
  const std::vector<std::string> columns = {"cls", "conf", "label", "marked", "name", "status", "thumb", "top"};
  std::vector<std::unique_ptr<std::ofstream>> out;
  std::vector<bool> first(columns.size(), true);
  for (const auto& c : columns) {
    out.push_back(std::make_unique<std::ofstream>(data_path + ".part-" + c, std::ios::binary | std::ios::trunc));
    if (!*out.back()) throw error("cannot write '" + data_path + ".part-" + c + "'");
  }
  const auto put = [&](std::size_t column, const json& value) {
    *out[column] << (first[column] ? "" : ",") << value.dump(-1, ' ', false, json::error_handler_t::replace);
    first[column] = false;
  };
  struct pending {
    verdict_row row;
    std::string result;
  };
  std::vector<pending> batch;
  std::size_t done = 0;
  const auto flush = [&] {
    std::vector<std::string> names;
    for (const auto& p : batch) names.push_back(p.row.name);
    std::vector<bool> thumbs(names.size(), false);
    if (make_thumbs) {
      thumbs = write_thumbs(dir, *img_dir, names, done);
    } else {
      for (std::size_t i = 0; i < names.size(); ++i) {
        if (!fs::path(names[i]).is_absolute()) relative_name(names[i], "image name");  // never a path outside
        thumbs[i] = is_file(path_join(path_join(path_join(dir, thumbs_dir_name), thumb_folder(done + i)), thumb_name(names[i])));
      }
    }
    for (std::size_t i = 0; i < batch.size(); ++i) {
      const verdict_row& r = batch[i].row;
      const bool ok = r.ok();
      put(0, r.verdict ? index.at(r.verdict->first) : -1);
      put(1, r.verdict ? json(r.verdict->second) : json());
      if (labels_path) {
        const auto l = labels.find(r.name);
        put(2, l ? label_class[*l] : -1);
      }
      // The default file prefix of a marked image is the result text and "_".
      const std::string marked = marked_image_name(batch[i].result + "_", r.name);
      const bool linked = ok && have_marked && marked.find("..") == std::string::npos && is_file(path_join(marked_dir, marked));
      put(3, linked ? json(marked) : json(0));
      put(4, r.name);
      put(5, ok ? "" : r.status);
      const std::string tn = thumb_name(r.name);
      put(6, thumbs[i] ? (tn == r.name ? json(1) : json(tn)) : json(0));
      if (thumbs[i]) ++w.thumbs;
      json top = json::array();
      for (std::size_t t = 0; t < r.top.size() && t < 3; ++t) {
        top.push_back(index.at(r.top[t].first));
        top.push_back(r.top[t].second);
      }
      put(7, top);
    }
    done += batch.size();
    batch.clear();
  };
  {
    results_reader reader(results_path);
    for (verdict_row r; reader.next(r);) {
      batch.push_back({std::move(r), reader.fields()[2]});  // the result text, beside what eval reads
      r = {};
      if (batch.size() == thumb_folder_files - done % thumb_folder_files) flush();
    }
    flush();
  }
  for (auto& o : out) {
    o->close();
    if (!*o) throw error("cannot write '" + data_path + "'");
  }

  json data = {{"version", CLS_PRED_VERSION},
               {"written", utc_now()},
               {"folder", absolute_text(dir)},
               {"folder_name", path_split(fs::path(absolute_text(dir)).string()).second},
               {"run", run ? *run : json()},
               {"img_dir", img_dir ? json(absolute_text(*img_dir)) : json()},
               {"labels", from_folders ? json(folder_labels_source) : labels_path ? json(absolute_text(*labels_path)) : json()},
               {"k", k},
               {"classes", classes},
               {"time_pred_total", time_pred_total},
               {"thumb_folder_files", thumb_folder_files},
               {"eval", eval ? *eval : json()},
               {"pr_curves", json()}};
  const std::string summary_path = path_join(dir, "summary.txt");
  data["summary"] = is_file(summary_path) ? json(read_text(summary_path)) : json();
  const std::string pr_path = path_join(dir, pr_curves_file_name);
  if (is_file(pr_path)) {
    data["pr_curves"] = read_pr_curves(pr_path);
    w.pr_curves = true;
  }
  // The images' columns go where this mark is: the rest of the data is small.
  const std::string mark = "\x01images\x01";
  data["images"] = mark;
  // Invalid UTF-8 in a file name is shown replaced rather than failing the page.
  const std::string text = data.dump(-1, ' ', false, json::error_handler_t::replace);
  const std::string quoted_mark = json(mark).dump();
  const auto at = text.find(quoted_mark);
  write_data_script(data_path, [&](const std::function<void(const std::string&)>& emit) {
    emit(text.substr(0, at));
    for (std::size_t c = 0; c < columns.size(); ++c) {
      emit((c ? ",\"" : "{\"") + columns[c] + "\":[");
      std::ifstream in(data_path + ".part-" + columns[c], std::ios::binary);
      char buffer[1 << 16];
      while (in.read(buffer, sizeof buffer) || in.gcount() > 0) {
        emit(std::string(buffer, static_cast<std::size_t>(in.gcount())));
        if (!in) break;
      }
      emit("]");
    }
    emit("}" + text.substr(at + quoted_mark.size()));
  });
  for (const auto& c : columns) std::remove((data_path + ".part-" + c).c_str());
  w.page = path_join(dir, report_page_name);
  write_file_bytes(w.page, report_page_html());
  w.evaluated = eval.has_value();
  return w;
}

}  // namespace cls_pred
