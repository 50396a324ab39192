#include "cls_pred/report/report_page.h"

#include <algorithm>
#include <cctype>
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
#include <string_view>
#include <system_error>
#include <unordered_map>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "cls_pred/batch/report_files.h"
#include "cls_pred/batch/video_frames.h"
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
#include "cls_pred/report/page_columns.h"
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

/// A data file: JSON handed to JSON.parse as one string literal, which browsers read many times
/// faster than the same data as a script's own literals (a 1000-class confusion matrix: 0.9 s).
/// `write` hands the JSON text over in pieces; the file replaces the old one whole.
void write_data_script(const std::string& path, const std::string& before, const std::string& after,
                       const std::function<void(const std::function<void(const std::string&)>&)>& write) {
  write_file_whole(path, [&](std::ostream& out) {
    out << before << "JSON.parse('";
    std::string escaped;
    write([&](const std::string& piece) {
      escaped.clear();
      for (char c : piece) {
        if (c == '\\' || c == '\'') escaped += '\\';
        escaped += c;
      }
      out << escaped;
    });
    out << "')" << after << ";\n";
  });
}

std::string dump(const json& value) {
  // Invalid UTF-8 in a file name is shown replaced rather than failing the page.
  return value.dump(-1, ' ', false, json::error_handler_t::replace);
}

/// The rows of one video, in frame order.
struct video_rows {
  std::string name;
  std::vector<std::int32_t> rows, frames;
  std::vector<double> times;
};

/// The thumbnails' pictures of video frames: each video decoded forward, one open at a time (a
/// run lists a video's frames together and in order, so each is decoded once).
class frame_pictures {
 public:
  explicit frame_pictures(std::string img_dir) : img_dir_(std::move(img_dir)) {}
  cv::Mat take(const std::string& video, std::int64_t index) {
    if (!cursor_ || video != video_) {
      video_ = video;
      const std::string path = fs::path(video).is_absolute() ? video : path_join(img_dir_, video);
      cursor_.reset();
      if (!is_file(path)) return {};
      cursor_ = std::make_unique<video_cursor>(path);
    }
    if (!cursor_) return {};
    const std::size_t before = cursor_->opens();
    cv::Mat frame;
    cursor_->read(index, frame);
    opens_ += cursor_->opens() - before;
    return frame;
  }
  std::size_t opens() const noexcept { return opens_; }

 private:
  std::string img_dir_, video_;
  std::unique_ptr<video_cursor> cursor_;
  std::size_t opens_ = 0;
};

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
    for (verdict_row r; names.next(r);)
      if (auto label = folder_label(r.name)) folder_labels.emplace_back(r.name, std::move(*label));
    labels = label_index::of(folder_labels);
  } else if (labels_path) {
    labels = label_index::read(*labels_path);
  }
  report_written w;
  std::optional<json> eval;
  std::vector<std::string> order;
  double time_pred_total = 0;
  std::size_t k = 0;
  bool timed = false;
  bool in_name_order = true;  // as runs write them: sort by name is then the input order
  {
    results_reader reader(results_path);
    k = reader.k();
    timed = reader.timed();
    evaluation_builder builder(labels, k);
    std::string previous;
    for (verdict_row r; reader.next(r);) {
      if (w.rows && !(previous < r.name)) in_name_order = false;
      previous = r.name;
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

  // The second pass. What the filters, counts, charts and sorts need goes into the main data
  // file, a few bytes a row; the rest of each folder of thumb_folder_files rows (names, top
  // classes, thumbnails, marked images) into report_data/NNNN.js, which the page loads when its
  // gallery shows one of those rows.
  const std::string data_path = path_join(dir, report_data_name);
  const std::string folder_data_dir = path_join(dir, report_folder_data_dir);
  ensure_dir(folder_data_dir);
  // Columns of the main file, a few bytes a row, kept in files beside it until it is written.
  const column_type class_type = classes.size() < INT16_MAX ? column_type::i16 : column_type::i32;
  column_file cls(data_path + ".part-cls", class_type), sure(data_path + ".part-sure", column_type::f64);
  std::optional<column_file> label;
  if (labels_path) label.emplace(data_path + ".part-label", class_type);
  json failed_rows = json::array(), failed_names = json::array(), failed_statuses = json::array();
  std::string names;  // every name one after another, when a sort by name needs their order
  std::vector<std::size_t> name_ends;
  std::vector<video_rows> videos;
  std::unordered_map<std::string, std::size_t> video_index;
  frame_pictures pictures(img_dir.value_or(""));
  struct pending {
    verdict_row row;
    std::string result;
  };
  std::vector<pending> batch;
  std::size_t done = 0, folders = 0;
  const auto flush = [&] {
    if (batch.empty()) return;
    std::vector<std::string> batch_names;
    for (const auto& p : batch) batch_names.push_back(p.row.name);
    std::vector<bool> thumbs(batch_names.size(), false);
    if (make_thumbs) {
      thumbs = write_thumbs(dir, *img_dir, batch_names, done, [&](std::size_t i) -> std::optional<cv::Mat> {
        const verdict_row& r = batch[i].row;
        const auto frame = r.time ? split_frame_name(r.name) : std::nullopt;
        if (!frame) return std::nullopt;
        return pictures.take(frame->first, frame->second);
      });
    } else {
      for (std::size_t i = 0; i < batch_names.size(); ++i) {
        if (!fs::path(batch_names[i]).is_absolute()) relative_name(batch_names[i], "image name");  // never a path outside
        thumbs[i] = is_file(path_join(path_join(path_join(dir, thumbs_dir_name), thumb_folder(done + i)), thumb_name(batch_names[i])));
      }
    }
    json name = json::array(), status = json::array(), thumb = json::array(), marked_files = json::array(),
         top_classes = json::array();
    for (std::size_t i = 0; i < batch.size(); ++i) {
      const verdict_row& r = batch[i].row;
      const bool ok = r.ok();
      // The default file prefix of a marked image is the result text and "_".
      const std::string marked = marked_image_name(batch[i].result + "_", r.name);
      const bool linked = ok && have_marked && marked.find("..") == std::string::npos && is_file(path_join(marked_dir, marked));
      marked_files.push_back(linked ? json(marked) : json(0));
      name.push_back(r.name);
      status.push_back(ok ? "" : r.status);
      const std::string tn = thumb_name(r.name);
      thumb.push_back(thumbs[i] ? (tn == r.name ? json(1) : json(tn)) : json(0));
      if (thumbs[i]) ++w.thumbs;
      json top = json::array();
      for (std::size_t t = 0; t < r.top.size() && t < 3; ++t) {
        top.push_back(index.at(r.top[t].first));
        top.push_back(r.top[t].second);
      }
      top_classes.push_back(std::move(top));
    }
    const json folder = {{"name", std::move(name)}, {"status", std::move(status)}, {"thumb", std::move(thumb)},
                         {"marked", std::move(marked_files)}, {"top", std::move(top_classes)}};
    const std::string number = thumb_folder(done);
    write_data_script(path_join(folder_data_dir, number + ".js"), "window.CLS_PRED_FOLDER(" + std::to_string(folders) + ", ", ")",
                      [&](const auto& emit) { emit(dump(folder)); });
    ++folders;
    done += batch.size();
    batch.clear();
  };
  {
    results_reader reader(results_path);
    for (verdict_row r; reader.next(r);) {
      const std::size_t row = done + batch.size();
      // -2 a failed row, -1 a row predicted without a verdict, else the verdict's class.
      cls.add(!r.ok() ? -2 : r.verdict ? index.at(r.verdict->first) : -1);
      // How sure: the verdict's confidence, else (verdict None) the top-1 probability.
      sure.add(r.verdict ? r.verdict->second : r.ok() && !r.top.empty() ? r.top[0].second : -1.0);
      if (label) {
        const auto l = labels.find(r.name);
        label->add(l ? label_class[*l] : -1);
      }
      if (!r.ok() && failed_rows.size() < report_failed_listed) {
        failed_rows.push_back(row);
        failed_names.push_back(r.name);
        failed_statuses.push_back(r.status);
      }
      if (!in_name_order) {
        names += r.name;
        name_ends.push_back(names.size());
      }
      if (const auto frame = r.time ? split_frame_name(r.name) : std::nullopt) {
        const auto [at, added] = video_index.emplace(frame->first, videos.size());
        if (added) videos.push_back({frame->first, {}, {}, {}});
        video_rows& v = videos[at->second];
        v.rows.push_back(static_cast<std::int32_t>(row));
        v.frames.push_back(static_cast<std::int32_t>(frame->second));
        v.times.push_back(*r.time);
      }
      batch.push_back({std::move(r), reader.fields()[2]});  // the result text, beside what eval reads
      r = {};
      if (batch.size() == thumb_folder_files) flush();
    }
    flush();
  }
  w.video_opens = pictures.opens();
  // Folder files of an earlier, longer report would be shown beside these rows: removed.
  for (const auto& entry : fs::directory_iterator(folder_data_dir, ec)) {
    const std::string file = entry.path().filename().string();
    const auto dot = file.find('.');
    if (dot == 4 && file.substr(dot) == ".js" && std::all_of(file.begin(), file.begin() + 4, [](unsigned char c) { return std::isdigit(c); }) &&
        std::stoul(file.substr(0, 4)) >= folders)
      fs::remove(entry.path(), ec);
  }
  // Sort by name: each row's place in name order, when the rows are not in that order already.
  std::optional<std::vector<std::int32_t>> rank;
  if (!in_name_order) {
    std::vector<std::int32_t> by_name(name_ends.size());
    for (std::size_t i = 0; i < by_name.size(); ++i) by_name[i] = static_cast<std::int32_t>(i);
    const auto name_of = [&](std::int32_t i) {
      const std::size_t from = i ? name_ends[i - 1] : 0;
      return std::string_view(names).substr(from, name_ends[i] - from);
    };
    std::sort(by_name.begin(), by_name.end(), [&](std::int32_t a, std::int32_t b) { return name_of(a) < name_of(b); });
    std::string().swap(names);
    std::vector<std::size_t>().swap(name_ends);
    rank.emplace(by_name.size());
    for (std::size_t p = 0; p < by_name.size(); ++p) (*rank)[by_name[p]] = static_cast<std::int32_t>(p);
  }
  // Frames in their order within each video.
  for (auto& v : videos) {
    std::vector<std::size_t> order(v.rows.size());
    for (std::size_t i = 0; i < order.size(); ++i) order[i] = i;
    std::stable_sort(order.begin(), order.end(), [&](std::size_t a, std::size_t b) { return v.frames[a] < v.frames[b]; });
    video_rows sorted{v.name, {}, {}, {}};
    for (const auto i : order) {
      sorted.rows.push_back(v.rows[i]);
      sorted.frames.push_back(v.frames[i]);
      sorted.times.push_back(v.times[i]);
    }
    v = std::move(sorted);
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
               {"pr_curves", json()},
               {"timed", timed}};
  const std::string summary_path = path_join(dir, "summary.txt");
  data["summary"] = is_file(summary_path) ? json(read_text(summary_path)) : json();
  const std::string pr_path = path_join(dir, pr_curves_file_name);
  if (is_file(pr_path)) {
    data["pr_curves"] = read_pr_curves(pr_path);
    w.pr_curves = true;
  }
  // The rows' columns and the videos go where these marks are: the rest of the data is small.
  const std::string images_mark = "\x01images\x01", videos_mark = "\x01videos\x01";
  data["images"] = images_mark;
  data["videos"] = videos_mark;
  const std::string text = dump(data);
  const std::string quoted_images = json(images_mark).dump(), quoted_videos = json(videos_mark).dump();
  const auto at_images = text.find(quoted_images), at_videos = text.find(quoted_videos);
  write_data_script(data_path, "window.CLS_PRED_REPORT = ", "", [&](const auto& emit) {
    const auto emit_images = [&] {
      emit(fmt::format("{{\"rows\":{},\"folders\":{},\"cls\":", w.rows, folders));
      cls.emit_json(emit);
      emit(",\"sure\":");
      sure.emit_json(emit);
      emit(",\"label\":");
      if (label) label->emit_json(emit);
      else emit("null");
      emit(",\"rank\":");
      emit(rank ? int_column_json(*rank) : "null");
      emit(",\"failed\":" + dump({{"rows", failed_rows}, {"name", failed_names}, {"status", failed_statuses}}) + "}");
    };
    const auto emit_videos = [&] {
      emit("[");
      for (std::size_t i = 0; i < videos.size(); ++i) {
        const video_rows& v = videos[i];
        emit((i ? ",{\"name\":" : "{\"name\":") + dump(v.name) + ",\"rows\":" + int_column_json(v.rows) +
             ",\"frame\":" + int_column_json(v.frames) + ",\"time\":" + real_column_json(v.times) + "}");
      }
      emit("]");
    };
    const bool images_first = at_images < at_videos;
    const auto first = std::min(at_images, at_videos), second = std::max(at_images, at_videos);
    const std::size_t first_len = images_first ? quoted_images.size() : quoted_videos.size();
    const std::size_t second_len = images_first ? quoted_videos.size() : quoted_images.size();
    emit(text.substr(0, first));
    images_first ? emit_images() : emit_videos();
    emit(text.substr(first + first_len, second - first - first_len));
    images_first ? emit_videos() : emit_images();
    emit(text.substr(second + second_len));
  });
  w.page = path_join(dir, report_page_name);
  write_file_bytes(w.page, report_page_html());
  w.evaluated = eval.has_value();
  return w;
}

}  // namespace cls_pred
