// The report page's data: results.csv read back by column name, joined with labels, thumbnails
// and marked images, and the errors that name the file at fault.
#include <cstring>
#include <filesystem>
#include <map>
#include <tuple>

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>
#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>
#include <opencv2/videoio.hpp>

#include "cls_pred/cls_pred.h"
#include "cls_pred/common/csv.h"
#include "cls_pred/output/thumbs.h"
#include "cls_pred/report/page_columns.h"
#include "cls_pred/report/report_page.h"
#include "fixtures/error_of.h"
#include "fixtures/files.h"
#include "fixtures/capture.h"
#include "fixtures/shared_models.h"

using namespace cls_pred;
using json = nlohmann::json;
using testing::HasSubstr;
namespace fs = std::filesystem;

namespace {

/// The JSON text of a data script: the string literal given to JSON.parse between `prefix` and
/// `suffix`, unescaped.
json script_json(const std::string& js, const std::string& prefix, const std::string& suffix) {
  EXPECT_EQ(js.rfind(prefix, 0), 0u);
  EXPECT_EQ(js.substr(js.size() - suffix.size()), suffix);
  std::string text;
  for (std::size_t i = prefix.size(); i < js.size() - suffix.size(); ++i) {
    if (js[i] == '\\') ++i;
    else EXPECT_NE(js[i], '\'') << "an unescaped quote ends the literal early";
    text += js[i];
  }
  return json::parse(text);
}

/// A column of numbers of the data, from its base64 typed array.
json numbers_of(const json& column) {
  if (column.is_null()) return nullptr;
  static const std::string digits = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  const std::string text = column["data"];
  std::string bytes;
  unsigned bits = 0, have = 0;
  for (char c : text) {
    if (c == '=') break;
    bits = bits << 6 | static_cast<unsigned>(digits.find(c));
    if ((have += 6) >= 8) bytes += static_cast<char>(bits >> (have -= 8) & 0xff);
  }
  json out = json::array();
  const std::string type = column["type"];
  const std::size_t size = type == "f64" ? 8 : type == "i32" ? 4 : 2;
  EXPECT_EQ(bytes.size() % size, 0u);
  for (std::size_t i = 0; i + size <= bytes.size(); i += size) {
    double f;
    std::int32_t w;
    std::int16_t h;
    if (type == "f64") out.push_back((std::memcpy(&f, bytes.data() + i, size), f));
    else if (type == "i32") out.push_back((std::memcpy(&w, bytes.data() + i, size), w));
    else out.push_back((std::memcpy(&h, bytes.data() + i, size), h));
  }
  return out;
}

/// The data of report_data.js and report_data/ in `dir`, the rows' columns put together again:
/// images.name, status, cls (-1 for None and failed), conf, label, top, thumb, marked.
json data_of(const fs::path& dir) {
  json d = script_json(fixtures::slurp(dir / report_data_name), "window.CLS_PRED_REPORT = JSON.parse('", "');\n");
  const json main = d["images"];
  json im = {{"name", json::array()}, {"status", json::array()}, {"top", json::array()}, {"thumb", json::array()},
             {"marked", json::array()}, {"cls", json::array()}, {"conf", json::array()}};
  for (std::size_t f = 0; f < main["folders"].get<std::size_t>(); ++f) {
    const json part = script_json(fixtures::slurp(dir / report_folder_data_dir / fmt::format("{:04}.js", f)),
                                  fmt::format("window.CLS_PRED_FOLDER({}, JSON.parse('", f), "'));\n");
    for (const char* key : {"name", "status", "top", "thumb", "marked"})
      for (const auto& v : part[key]) im[key].push_back(v);
  }
  const json cls = numbers_of(main["cls"]), sure = numbers_of(main["sure"]);
  for (std::size_t i = 0; i < cls.size(); ++i) {
    im["cls"].push_back(std::max(cls[i].get<int>(), -1));
    im["conf"].push_back(cls[i].get<int>() >= 0 ? sure[i] : json());
  }
  if (!main["label"].is_null()) im["label"] = numbers_of(main["label"]);
  EXPECT_EQ(main["rows"], im["name"].size());
  d["images"] = im;
  return d;
}

const std::string header = "name,status,result,class,confidence,top1_class,top1_prob,top2_class,top2_prob,pieces,votes,time_pred\n";

/// A result folder with a results.csv of these rows (after the header above).
struct result_folder {
  fixtures::temp_dir dir{"report"};
  explicit result_folder(const std::string& rows) { dir.write("out/results.csv", header + rows); }
  std::string out() const { return (dir.path / "out").string(); }
  json data() const { return data_of(dir.path / "out"); }
};

const std::string three_rows =
    "\"a, b.jpg\",ok,Found,cat,0.9,cat,0.9,dog,0.07,1,1,0.001000\n"
    "c.jpg,ok,None,,,dog,0.4,bird,0.35,1,1,0.002000\n"
    "d.jpg,failed: unreadable image,,,,,,,,,,\n"
    "\"it's \\ \"\"q\"\".jpg\",failed: unreadable image,,,,,,,,,,\n";

TEST(report_page, data_joins_results_labels_thumbnails_and_marked_images) {
  result_folder f(three_rows);
  const fs::path img = f.dir.path / "img";
  fs::create_directories(img);
  cv::imwrite((img / "a, b.jpg").string(), cv::Mat(32, 32, CV_8UC3, cv::Scalar(10, 20, 30)));
  cv::imwrite((img / "c.jpg").string(), cv::Mat(20, 40, CV_8UC3, cv::Scalar(10, 20, 30)));
  f.dir.write("img/d.jpg", "broken");
  f.dir.write("out/images_pred/Found_a, b.jpg", "marked");  // the default prefix: result text and "_"
  const auto labels = f.dir.write("labels.csv", "file,label\n\"a, b.jpg\",cat\nc.jpg,bird\nd.jpg,dog\nx.jpg,frog\n");
  f.dir.write("out/pr_curves.csv", "class,threshold,precision,recall\ncat,0,0.5,1\ncat,0.5,1,0.5\ndog,0,0.2,1\n");

  const auto w = write_report({f.out(), labels.string(), img.string()});
  EXPECT_EQ(w.rows, 4u);
  EXPECT_EQ(w.failed, 2u);
  EXPECT_EQ(w.thumbs, 2u);
  EXPECT_TRUE(w.pr_curves);
  EXPECT_TRUE(w.evaluated);
  EXPECT_EQ(fixtures::slurp(w.page), report_page_html());
  EXPECT_EQ(cv::imread(f.out() + "/thumbs/0000/a, b.jpg").size(), cv::Size(32, 32));  // as the image is

  const json d = f.data();
  const auto& cls = d["classes"];
  EXPECT_EQ(cls, json({"bird", "cat", "dog", "frog"}));  // every name of results and labels, sorted
  const auto& im = d["images"];
  EXPECT_EQ(im["name"], json({"a, b.jpg", "c.jpg", "d.jpg", "it's \\ \"q\".jpg"}));
  EXPECT_EQ(im["status"], json({"", "", "failed: unreadable image", "failed: unreadable image"}));
  EXPECT_EQ(im["cls"], json({1, -1, -1, -1}));
  EXPECT_EQ(im["conf"], json({0.9, nullptr, nullptr, nullptr}));
  EXPECT_EQ(im["top"], json::parse("[[1,0.9,2,0.07],[2,0.4,0,0.35],[],[]]"));
  EXPECT_EQ(im["thumb"], json({1, 1, 0, 0}));
  EXPECT_EQ(im["marked"], json({"Found_a, b.jpg", 0, 0, 0}));
  EXPECT_EQ(im["label"], json({1, 0, 2, -1}));
  EXPECT_EQ(d["k"], 2);
  EXPECT_EQ(d["pr_curves"], json::parse(R"([{"class":"cat","points":[[0,0.5,1],[0.5,1,0.5]]},
                                             {"class":"dog","points":[[0,0.2,1]]}])"));
  EXPECT_EQ(d["labels"], fs::absolute(labels).lexically_normal().string());
  EXPECT_NEAR(d["time_pred_total"].get<double>(), 0.003, 1e-12);
}

TEST(report_page, eval_figures_are_computed_from_the_results_in_the_model_order) {
  result_folder f(three_rows);
  const auto labels = f.dir.write("labels.csv", "file,label\n\"a, b.jpg\",cat\nc.jpg,bird\n");
  f.dir.write("out/detail.csv", "name result dog cat bird\n");  // the model's class order
  // An earlier eval, made with thresholds or before a re-run: only its labels are taken.
  f.dir.write("out/eval.json", json({{"labels", labels.string()}, {"top1_accuracy", 0.99}}).dump());

  EXPECT_TRUE(write_report({f.out(), std::nullopt, std::nullopt}).evaluated);
  json d = f.data();
  const json& e = d["eval"];
  EXPECT_EQ(e["top1_accuracy"], 0.5);  // a, b.jpg right, c.jpg None
  EXPECT_EQ(e["evaluated"], 2);
  EXPECT_EQ(e["confusion"]["true"], json({"cat", "bird"}));
  EXPECT_EQ(e["confusion"]["matrix"], json::parse("[[1,0,0],[0,0,1]]"));
  EXPECT_EQ(d["classes"], json({"dog", "cat", "bird"}));
  EXPECT_EQ(d["images"]["label"], json({1, 2, -1, -1}));
  EXPECT_EQ(d["images"]["thumb"], json({0, 0, 0, 0}));  // no image folder known, none in thumbs/

  // Its labels gone, the page has no labels and no figures.
  fs::remove(labels);
  EXPECT_FALSE(write_report({f.out(), std::nullopt, std::nullopt}).evaluated);
  d = f.data();
  EXPECT_TRUE(d["eval"].is_null());
  EXPECT_TRUE(d["labels"].is_null());
}

TEST(report_page, errors_name_the_file_at_fault) {
  fixtures::temp_dir dir("report");
  EXPECT_THAT(fixtures::error_of([&] { write_report({dir.path.string(), std::nullopt, std::nullopt}); }),
              HasSubstr("no results.csv in the result folder '" + dir.path.string() + "'"));

  result_folder f(three_rows);
  const auto bad_labels = f.dir.write("labels.csv", "name,class\na.jpg,cat\n");
  EXPECT_THAT(fixtures::error_of([&] { write_report({f.out(), bad_labels.string(), std::nullopt}); }),
              HasSubstr(bad_labels.string()));
  f.dir.write("out/run.json", "{\"img_dir\": ");
  EXPECT_THAT(fixtures::error_of([&] { write_report({f.out(), std::nullopt, std::nullopt}); }),
              HasSubstr("run.json' is not valid JSON"));
  fs::remove(f.dir.path / "out" / "run.json");
  f.dir.write("out/pr_curves.csv", "class,threshold,precision,recall\ncat,0,half,1\n");
  EXPECT_THAT(fixtures::error_of([&] { write_report({f.out(), std::nullopt, std::nullopt}); }),
              HasSubstr("pr_curves.csv, row 2: column 'precision' holds 'half'"));
  // A failed page leaves no half-written file behind.
  EXPECT_FALSE(fs::exists(f.dir.path / "out" / report_page_name));
}

TEST(report_page, columns_are_base64_of_little_endian_arrays) {
  for (const auto& [in, out] : std::vector<std::pair<std::string, std::string>>{
           {"", ""}, {"f", "Zg=="}, {"fo", "Zm8="}, {"foo", "Zm9v"}, {"foob", "Zm9vYg=="}, {"fooba", "Zm9vYmE="},
           {"foobar", "Zm9vYmFy"}, {std::string("\xff\x00\xfe", 3), "/wD+"}})
    EXPECT_EQ(base64(in), out) << in;
  EXPECT_EQ(int_column_json({1, -2}), R"({"type":"i16","data":")" + base64(std::string("\x01\x00\xfe\xff", 4)) + "\"}");
  const json wide = json::parse(int_column_json({-32768, 32767, 40000}));
  EXPECT_EQ(wide["type"], "i32");
  EXPECT_EQ(numbers_of(wide), json({-32768, 32767, 40000}));
  EXPECT_EQ(numbers_of(json::parse(int_column_json({-32768, 32767}))), json({-32768, 32767}));
  EXPECT_EQ(numbers_of(json::parse(real_column_json({0.1, -1, 1e-300}))), json({0.1, -1.0, 1e-300}));
}

/// A results.csv of `n` rows z_NNNN.jpg, written from the last name to the first (a list run's
/// order), every 7th failed.
std::string rows_backwards(std::size_t n) {
  std::string rows;
  for (std::size_t i = n; i-- > 0;) {
    const std::string name = fmt::format("z_{:04}.jpg", i);
    rows += i % 7 ? fmt::format("{},ok,Found,cat,0.{:04},cat,0.{:04},dog,0.0001,1,1,0.001\n", name, i + 1, i + 1)
                  : name + ",failed: unreadable image,,,,,,,,,,\n";
  }
  return rows;
}

TEST(report_page, rows_go_into_one_data_file_per_thumbnail_folder_and_a_name_rank_when_out_of_order) {
  result_folder f(rows_backwards(2500));
  f.dir.write("out/report_data/0007.js", "left by a longer report");
  f.dir.write("out/report_data/notes.txt", "the user's");
  const auto w = write_report({f.out(), std::nullopt, std::nullopt});
  EXPECT_EQ(w.rows, 2500u);
  const fs::path data = f.dir.path / "out" / report_folder_data_dir;
  EXPECT_TRUE(fs::is_regular_file(data / "0002.js"));
  EXPECT_FALSE(fs::exists(data / "0003.js"));
  EXPECT_FALSE(fs::exists(data / "0007.js"));
  EXPECT_TRUE(fs::exists(data / "notes.txt"));

  const json d = f.data();
  const auto& im = d["images"];
  ASSERT_EQ(im["name"].size(), 2500u);
  EXPECT_EQ(im["name"][0], "z_2499.jpg");
  EXPECT_EQ(im["name"][1000], "z_1499.jpg");  // the first row of the second file
  EXPECT_EQ(im["cls"][1000], 0);
  EXPECT_EQ(im["conf"][1000], 0.15);
  // Row r is z_(2499 - r): its place in name order is 2499 - r.
  const std::string js = fixtures::slurp(f.dir.path / "out" / report_data_name);
  const json main = script_json(js, "window.CLS_PRED_REPORT = JSON.parse('", "');\n")["images"];
  const json rank = numbers_of(main["rank"]);
  ASSERT_EQ(rank.size(), 2500u);
  for (std::size_t r = 0; r < 2500; ++r) ASSERT_EQ(rank[r], 2499 - static_cast<int>(r)) << r;
  EXPECT_EQ(numbers_of(main["cls"])[0], -2);  // z_2499 failed
  EXPECT_EQ(numbers_of(main["cls"])[1], 0);
  // The failed rows listed with their reason, in row order.
  EXPECT_EQ(main["failed"]["rows"].size(), 358u);
  EXPECT_EQ(main["failed"]["name"][1], "z_2492.jpg");
  EXPECT_EQ(main["failed"]["rows"][1], 7);
  EXPECT_EQ(main["failed"]["status"][1], "failed: unreadable image");
  // The main file holds a few bytes a row: the names are in the folder files only.
  EXPECT_EQ(js.find("z_0001.jpg"), std::string::npos);

  // In name order (as runs write them) the page sorts by name without a rank.
  result_folder sorted(three_rows);
  write_report({sorted.out(), std::nullopt, std::nullopt});
  const json sorted_main = script_json(fixtures::slurp(sorted.dir.path / "out" / report_data_name),
                                       "window.CLS_PRED_REPORT = JSON.parse('", "');\n")["images"];
  EXPECT_TRUE(sorted_main["rank"].is_null());
}

/// Frame k of a test clip: a gray ramp with a white block whose place tells the frame.
cv::Mat clip_frame(int k) {
  cv::Mat m(120, 200, CV_8UC3);
  for (int y = 0; y < m.rows; ++y) m.row(y).setTo(cv::Scalar(40 + y, 90, 200 - y));
  cv::rectangle(m, cv::Rect(10 + 18 * k, 30, 24, 60), cv::Scalar(255, 255, 255), cv::FILLED);
  return m;
}

TEST(report_page, video_frames_get_thumbnails_from_their_video_decoded_once) {
  fixtures::temp_dir dir("report");
  const fs::path img = dir.path / "img";
  fs::create_directories(img);
  {
    cv::VideoWriter v((img / "clip.avi").string(), cv::CAP_OPENCV_MJPEG, cv::VideoWriter::fourcc('M', 'J', 'P', 'G'), 10,
                      {200, 120});
    ASSERT_TRUE(v.isOpened());
    v.set(cv::VIDEOWRITER_PROP_QUALITY, 100);
    for (int k = 0; k < 10; ++k) v.write(clip_frame(k));
  }
  cv::imwrite((img / "a.jpg").string(), clip_frame(0));
  std::vector<cv::Mat> decoded;  // the frames as a reader of the file sees them
  {
    cv::VideoCapture cap((img / "clip.avi").string());
    for (cv::Mat m; cap.read(m);) decoded.push_back(m.clone());
  }
  ASSERT_EQ(decoded.size(), 10u);
  // Every second frame, as --frame_step 2 takes them, then one the file does not have.
  std::string rows;
  rows += "a.jpg,ok,Found,cat,0.9,cat,0.9,dog,0.1,1,1,0.001,\n";
  for (int k = 0; k < 10; k += 2)
    rows += fmt::format("clip.avi#{:06},ok,Found,{},0.8,{},0.8,cat,0.2,1,1,0.001,{:.6f}\n", k, k < 6 ? "cat" : "dog",
                        k < 6 ? "cat" : "dog", k / 10.0);
  rows += "clip.avi#000010,failed: video ended early (frame 10 of 10),,,,,,,,,,,1.000000\n";
  dir.write("out/results.csv", header.substr(0, header.size() - 1) + ",time\n" + rows);
  const auto w = write_report({(dir.path / "out").string(), std::nullopt, img.string()});
  EXPECT_EQ(w.thumbs, 6u);  // the image and five frames
  EXPECT_EQ(w.video_opens, 1u);
  for (int k = 0; k < 10; k += 2) {
    const cv::Mat thumb = cv::imread((dir.path / "out" / "thumbs" / "0000" / fmt::format("clip.avi#{:06}.jpg", k)).string());
    ASSERT_FALSE(thumb.empty()) << k;
    // Within JPEG's loss of its own frame's thumbnail, and far from the next frame's.
    const auto diff = [&](int j) { return cv::norm(thumb, make_thumb(decoded[j]), cv::NORM_L1) / thumb.total() / 3; };
    EXPECT_LT(diff(k), 3.0) << k;
    EXPECT_GT(diff(k + 1), 3 * diff(k) + 2) << k;
  }
  const json d = data_of(dir.path / "out");
  EXPECT_EQ(d["images"]["thumb"], json({1, "clip.avi#000000.jpg", "clip.avi#000002.jpg", "clip.avi#000004.jpg",
                                        "clip.avi#000006.jpg", "clip.avi#000008.jpg", 0}));
  ASSERT_EQ(d["videos"].size(), 1u);
  const json& v = d["videos"][0];
  EXPECT_EQ(v["name"], "clip.avi");
  EXPECT_EQ(numbers_of(v["rows"]), json({1, 2, 3, 4, 5, 6}));
  EXPECT_EQ(numbers_of(v["frame"]), json({0, 2, 4, 6, 8, 10}));
  EXPECT_EQ(numbers_of(v["time"]), json({0.0, 0.2, 0.4, 0.6, 0.8, 1.0}));
}

TEST(report_page, a_videos_strip_lists_its_frames_in_frame_order) {
  // A host's hook may give the rows in another order: the strip still runs in frame order, and
  // the thumbnails are right though the video is read again for an earlier frame.
  fixtures::temp_dir dir("report");
  const fs::path img = dir.path / "img";
  fs::create_directories(img);
  {
    cv::VideoWriter v((img / "c.avi").string(), cv::CAP_OPENCV_MJPEG, cv::VideoWriter::fourcc('M', 'J', 'P', 'G'), 4,
                      {200, 120});
    ASSERT_TRUE(v.isOpened());
    for (int k = 0; k < 3; ++k) v.write(clip_frame(k));
  }
  std::string rows;
  for (int k : {2, 0, 1}) rows += fmt::format("c.avi#{:06},ok,None,,,cat,0.5,dog,0.5,1,1,0.001,{:.6f}\n", k, k / 4.0);
  dir.write("out/results.csv", header.substr(0, header.size() - 1) + ",time\n" + rows);
  const auto w = write_report({(dir.path / "out").string(), std::nullopt, img.string()});
  EXPECT_EQ(w.thumbs, 3u);
  EXPECT_EQ(w.video_opens, 2u);  // 2, then 0 from the start again, then 1 on from there
  const json v = data_of(dir.path / "out")["videos"][0];
  EXPECT_EQ(numbers_of(v["rows"]), json({1, 2, 0}));
  EXPECT_EQ(numbers_of(v["frame"]), json({0, 1, 2}));
}

/// Counts its page writes, and writes the library's page.
struct counting_predictor : ::cls_pred::cls_pred {
  explicit counting_predictor(std::shared_ptr<model_config> c) : cls_pred(std::move(c)) {}
  int pages = 0;
  void write_report_page() override {
    ++pages;
    cls_pred::write_report_page();
  }
};

TEST(report_page, a_run_writes_it_at_its_end_when_the_setting_asks) {
  std::string why;
  if (!fixtures::have_shared(&why)) GTEST_SKIP() << why;
  const auto model = fixtures::load_shared_model("cifar10_quick_bgr");
  fixtures::temp_dir dir("report");
  const fs::path src = fixtures::shared_images("cifar10");
  fs::create_directories(dir.path / "img");
  for (const char* name : {"cat_0000.jpg", "ship_0001.jpg"}) fs::copy_file(src / name, dir.path / "img" / name);
  dir.write("img/broken.jpg", "not a JPEG");
  const fs::path save = dir.path / "out" / "img";

  const auto run = [&](std::optional<std::string> report) {
    fixtures::host_guard g;
    auto p = ::cls_pred::cls_pred::make<counting_predictor>(
        fixtures::config(model.labels, threshold_map{{"cat", 0.0}, {"ship", 0.0}}),
        std::vector<std::string>{"--def", model.prototxt, "--net", model.caffemodel, "--mean", model.mean_file,
                                 "--data_size", "32", "--force_cpu", "1", "--img_dir", (dir.path / "img").string(),
                                 "--pred_dir", (dir.path / "out").string(), "--save_img", "True"});
    if (report) p->set_arg(report_field, *report);
    p->pred_file();
    return p->pages;
  };
  EXPECT_EQ(run(std::nullopt), 0);
  EXPECT_EQ(run("False"), 0);
  EXPECT_FALSE(fs::exists(save / report_page_name));
  EXPECT_EQ(run("True"), 1);

  EXPECT_EQ(fixtures::slurp(save / report_page_name), report_page_html());
  const json d = data_of(save);
  std::map<std::string, std::tuple<std::string, json, json>> shown;  // name: status, thumb, marked
  const auto& im = d["images"];
  for (std::size_t i = 0; i < im["name"].size(); ++i)
    shown[im["name"][i]] = {im["status"][i], im["thumb"][i], im["marked"][i]};
  using row = std::tuple<std::string, json, json>;
  EXPECT_EQ(shown, (std::map<std::string, row>{{"broken.jpg", {"failed: unreadable image", 0, 0}},
                                               {"cat_0000.jpg", {"", 1, "Found_cat_0000.jpg"}},
                                               {"ship_0001.jpg", {"", 1, "Found_ship_0001.jpg"}}}));
  EXPECT_EQ(d["img_dir"], (dir.path / "img").string());
  EXPECT_EQ(cv::imread((save / "thumbs" / "0000" / "cat_0000.jpg").string()).size(), cv::Size(32, 32));
}

}  // namespace
