// The batch run: listing, hooks and their order, reports, log lines, failures and early ends.
#include <algorithm>
#include <filesystem>
#include <fstream>
#include <map>
#include <regex>
#include <sstream>

#include <gtest/gtest.h>
#include <opencv2/imgcodecs.hpp>

#include "cls_pred/batch/run_lines.h"
#include "cls_pred/cls_pred.h"
#include "fixtures/capture.h"
#include "fixtures/files.h"
#include "fixtures/shared_models.h"

using namespace cls_pred;
namespace fs = std::filesystem;
using fixtures::lines_of;
using fixtures::slurp;

namespace {

/// A scratch folder holding the image folder "batch7"; results go to out/batch7 beside it.
struct run_dir : fixtures::temp_dir {
  // Only the image folder is created here. The out folder is left to the run, so a test can tell
  // from its absence that the run stopped before writing anything.
  explicit run_dir(const std::string& tag) : temp_dir(tag) { fs::create_directories(img_dir()); }
  fs::path img_dir() const { return path / "batch7"; }
  fs::path save_dir() const { return path / "out" / "batch7"; }
};

// The ASSERT macro returns from the enclosing function on failure, so this helper has to return
// void. A failed write ends only the helper: the test is marked as failed but its body goes on.
void write_image(const fs::path& p, int w = 40, int h = 30) {
  ASSERT_TRUE(cv::imwrite(p.string(), cv::Mat(h, w, CV_8UC3, cv::Scalar(30, 90, 200)), {cv::IMWRITE_JPEG_QUALITY, 95}));
}

/// The kept names in the directory's own order, as the run must take them.
std::vector<std::string> listed_jpgs(const fs::path& dir) {
  // Directory iteration has no specified order, so expectations are built from this listing and
  // not from a sorted list of names.
  std::vector<std::string> out;
  for (const auto& e : fs::directory_iterator(dir)) {
    // The lowered copy serves the comparison alone. The name is returned as spelled on disk,
    // because the reports and saved files must show "A.JPG" and not "a.jpg".
    std::string n = e.path().filename().string(), low = n;
    // The parameter is unsigned char because std::tolower is undefined for negative values, which
    // a plain char may hold for non-ASCII bytes.
    std::transform(low.begin(), low.end(), low.begin(), [](unsigned char c) { return std::tolower(c); });
    // The length test must come first: for a shorter name size() - 4 would wrap around and compare
    // would throw. "b.Jpg" passes, while "photo.jpeg" ends in "jpeg" and "notes.jpg.txt" in
    // ".txt", so both drop out. The entry's type is not looked at, so a folder called "x.jpg" is
    // kept.
    if (low.size() >= 4 && low.compare(low.size() - 4, 4, ".jpg") == 0) out.push_back(n);
  }
  return out;
}

// Passing an empty dictionary still gives a record that has a result, which the run reports as
// "None". That differs from a record without a dictionary, which counts as a failure. The four
// step times differ from one another, so swapped columns in tm.csv would show.
pred_record record(det_dict dets, double tm_pred, det_dict marks) {
  return {std::move(dets), tm_record{tm_pred, 0.0011, 0.0022, 0.0033, 0.0044}, std::move(marks), {}, 0, 0};
}

/// Records every operation the run calls and answers pred_img from a table keyed by file name.
/// Undecodable inputs fail as pred_img fails them: no result dictionary.
struct scripted : ::cls_pred::cls_pred {
  scripted(std::shared_ptr<model_config> c, arg_list a) : cls_pred(std::move(c), std::move(a)) {}

  // Looked up with at(), so a decodable image without an entry here throws std::out_of_range
  // instead of passing as a failed prediction.
  std::map<std::string, pred_record> records;
  // One string per call, arguments included. Tests compare the whole vector, so a missing, extra
  // or misplaced call fails them.
  std::vector<std::string> calls;
  cv::Mat hook_image, hook_pixels;  // the image the text hook saw, and its pixels then
  std::vector<bool> fresh_copies;   // per save: own buffer, pixels untouched by earlier saves
  // pred_img receives pixels and no name. before_pred_file leaves the file name here, which works
  // because the run calls it first for each file.
  std::string current;
  // Number of after_pred_file calls to let through before one throws: 0 fails the first call, 1
  // the second. The default of -1 only counts further down and so does not reach zero.
  int fail_after_pred_file_at = -1;
  bool reverse_names = false, add_name = false;
  std::vector<std::string> extra_summary;

  // The base version is left out on purpose of the double: the weights file in these runs holds a
  // single "x" and could not be loaded.
  void init_caffe() override { calls.push_back("init_caffe"); }
  std::string get_pred_save_dir() override {
    calls.push_back("get_pred_save_dir");
    return cls_pred::get_pred_save_dir();
  }
  void pred_file_startup(const std::string& dir, std::vector<std::string>& names) override {
    // The count is recorded before the list is changed below, so the log shows how many names the
    // run itself had found.
    calls.push_back("pred_file_startup " + dir + " " + std::to_string(names.size()));
    if (reverse_names) std::reverse(names.begin(), names.end());
    if (add_name) names.push_back("extra.jpg");
  }
  void before_pred_file(const std::string& img_file) override {
    calls.push_back("before_pred_file " + img_file);
    current = fs::path(img_file).filename().string();
  }
  pred_record pred_img(const cv::Mat& im) override {
    calls.push_back("pred_img " + current);
    // This must come before the lookup, since broken.jpg and x.jpg have no entry in the table. The
    // default record carries no dictionary, which makes the run log the file as failed and skip
    // its remaining hooks.
    if (im.empty()) return {};
    return records.at(current);
  }
  void after_pred_file(const det_dict& d) override {
    calls.push_back("after_pred_file " + d.to_string());
    // The old value is tested and then lowered. Starting from 1, the first call sees 1 and passes,
    // the second sees 0 and throws.
    if (fail_after_pred_file_at-- == 0) throw std::runtime_error("hook failed");
  }
  std::string get_pred_result_text(const det_dict& d, cv::Mat& im) override {
    calls.push_back("get_pred_result_text");
    // Assigning a cv::Mat shares the pixel buffer, so this keeps the address for later comparison.
    // It also keeps that buffer alive, so a later copy cannot be given the same address by chance.
    hook_image = im;
    // The clone is taken before the base hook gets the image, so it holds the pixels as decoded.
    hook_pixels = im.clone();
    return cls_pred::get_pred_result_text(d, im);
  }
  std::string get_pred_file_prefix(const det_dict& d, cv::Mat& im, const std::string& t) override {
    calls.push_back("get_pred_file_prefix " + t);
    return cls_pred::get_pred_file_prefix(d, im, t);
  }
  void save_img(const det_dict& d, cv::Mat im, const std::string& name, const std::string& suffix) override {
    calls.push_back("save_img " + name + " " + suffix);
    // Checked before the base class saves, as saving may draw on the image. An infinity norm of 0
    // means that no sample differs from what the text hook saw, so marks left by an earlier save
    // would turn the entry false.
    fresh_copies.push_back(im.data != hook_image.data && cv::norm(im, hook_pixels, cv::NORM_INF) == 0);
    cls_pred::save_img(d, im, name, suffix);
  }
  void pred_file_teardown() override { calls.push_back("pred_file_teardown"); }
  std::vector<std::string> get_summary_text_lines() override {
    calls.push_back("get_summary_text_lines");
    return extra_summary;
  }
};

// Members are destroyed in reverse order: the predictor handle goes first, then the host guard,
// and the scratch folder last. The guard is also in place before the constructor body makes the
// predictor, so log lines from its construction are captured too.
struct run_fixture {
  run_dir dir;
  fixtures::host_guard g;
  std::shared_ptr<scripted> p;

  explicit run_fixture(const std::string& tag, std::vector<std::string> extra_args = {}) : dir(tag) {
    std::ofstream(dir.path / "weights.caffemodel") << "x";  // pred_img only checks that it exists
    std::vector<std::string> a{"--img_dir", dir.img_dir().string(), "--pred_dir", (dir.path / "out").string(),
                               "--net", (dir.path / "weights.caffemodel").string()};
    // Extra options are appended after the fixed ones, so a test only names what it adds to them.
    a.insert(a.end(), extra_args.begin(), extra_args.end());
    p = std::make_shared<scripted>(fixtures::config(), a);
  }
  std::vector<std::string> log(log_level level) const { return g.host->texts(level); }
  std::string report(const char* name) const { return slurp(dir.save_dir() / name); }
};

// A name of 59 characters, 55 letters plus the extension. The detail row, the timing row and the
// saved file names must carry it whole.
const std::string long_name = std::string(55, 'L') + ".jpg";

// Eight directory entries go in, five have a name that is kept, and three of those yield a
// prediction. One loop over the listing builds the expected calls, rows and log lines together,
// and each is then compared as a whole.
TEST(pred_file, end_to_end_with_scripted_predictions) {
  run_fixture f("run", {"--save_img", "True", "--save_mark", "True"});
  const fs::path d = f.dir.img_dir();
  for (const char* n : {"A.JPG", "b.Jpg", "photo.jpeg", "scan.png"}) write_image(d / n);
  write_image(d / long_name);
  std::ofstream(d / "notes.jpg.txt") << "notes";
  // A folder whose name passes the filter. It is listed and counted, then fails when no image can
  // be read from it.
  fs::create_directory(d / "x.jpg");
  std::ofstream(d / "broken.jpg") << "not a jpeg";
  // The times 0.2, 0.4 and 0.3 average 0.300, which puts the maximum 0.100 above and the minimum
  // 0.100 below in the expected summary. The marks for A.JPG hold a class that its result lacks,
  // so the detail row shows which of the two dictionaries it is filled from.
  f.p->records = {{"A.JPG", record({{"cat", 0.9f}}, 0.2, {{"cat", 0.9f}, {"bird", 0.05f}})},
                  {"b.Jpg", record({}, 0.4, {})},
                  {long_name, record({{"dog", 0.85f}}, 0.3, {{"dog", 0.85f}})}};
  f.p->extra_summary = {"first extra", "second extra"};

  f.p->pred_file();

  const auto order = listed_jpgs(d);  // the run keeps the directory's own order
  ASSERT_EQ(order.size(), 5u);
  // Cells follow the header's class order cat, dog, bird and come from the marks. A class that is
  // present gets four decimals, an absent one a bare 0: A.JPG has cat 0.9 and bird 0.05, hence
  // "0.9000 0 0.0500".
  const std::map<std::string, std::string> detail = {
      {"A.JPG", "A.JPG Found 0.9000 0 0.0500"}, {"b.Jpg", "b.Jpg None 0 0 0"}, {long_name, long_name + " Found 0 0.8500 0"}};
  const std::map<std::string, std::string> text = {{"A.JPG", "Found"}, {"b.Jpg", "None"}, {long_name, "Found"}};

  std::string expected_detail = "name result cat dog bird\n";
  std::vector<std::string> expected_calls{"init_caffe", "get_pred_save_dir",
                                          "pred_file_startup " + d.string() + " 5"};
  std::vector<std::string> expected_info{"Predicting images in " + d.string(), "Found 5 jpg files"};
  std::vector<std::string> expected_errors, tm_names;
  for (std::size_t i = 0; i < order.size(); ++i) {
    const std::string& n = order[i];
    expected_calls.push_back("before_pred_file " + (d / n).string());
    expected_calls.push_back("pred_img " + n);
    // The two unreadable entries are the names without a detail row. They still use up a position
    // in the count, so the next file's number moves on, but nothing after pred_img is expected for
    // them.
    if (!detail.count(n)) {
      expected_errors.push_back(failed_line(i + 1, 5, n));
      continue;
    }
    const pred_record& r = f.p->records.at(n);
    const std::string name = text.at(n) + "_" + n;
    // The text has to exist before the prefix, which takes it as an argument, and the prefix
    // before the saves, whose file name it starts. The "pred" image comes before the "mark" image.
    for (std::string c : {"after_pred_file " + r.result_dets->to_string(), std::string("get_pred_result_text"),
                          "get_pred_file_prefix " + text.at(n), "save_img " + name + " pred", "save_img " + name + " mark"})
      expected_calls.push_back(c);
    expected_detail += detail.at(n) + "\n";
    tm_names.push_back(n);
    expected_info.push_back(progress_line(i + 1, 5, n, text.at(n), r.tm_pred.tm_pred_total));
    EXPECT_TRUE(fs::is_regular_file(f.dir.save_dir() / "images_pred" / name)) << name;
    EXPECT_TRUE(fs::is_regular_file(f.dir.save_dir() / "images_mark" / name)) << name;
  }
  expected_calls.push_back("pred_file_teardown");
  expected_calls.push_back("get_summary_text_lines");
  // Averaged over the three predicted files only; the two failed ones do not count.
  const std::string summary = "\n" + std::string(42, '~') + "\nTime Avg: 0.300s\nTime Max: 0.400s  +0.100s\n" +
                              "Time Min: 0.200s  -0.100s\n" + std::string(42, '~') + "\n\nfirst extra\nsecond extra\n";
  // The summary goes to the log one line per message, blank lines included, so the leading newline
  // gives an empty info message first.
  std::istringstream summary_in(summary);
  for (std::string l; std::getline(summary_in, l);) expected_info.push_back(l);

  EXPECT_EQ(f.p->calls, expected_calls);
  EXPECT_EQ(f.report("detail.csv"), expected_detail);
  EXPECT_EQ(f.report("summary.txt"), summary);
  EXPECT_EQ(f.log(log_level::info), expected_info);
  EXPECT_EQ(f.log(log_level::error), expected_errors);
  EXPECT_EQ(f.p->_save_dir, f.dir.save_dir().string());

  // The text hook sees the decoded image itself; each save draws on a fresh copy of it.
  EXPECT_EQ(f.p->fresh_copies, std::vector<bool>(6, true));

  // Three debug messages open each save phase.
  const auto debug = f.log(log_level::debug);
  int banners = 0;
  // The bounds keep both neighbours of k inside the vector. A phase counts only as empty message,
  // banner, empty message. Three are expected for six saved images, so the phase opens once per
  // predicted file and not once per save.
  for (std::size_t k = 1; k + 1 < debug.size(); ++k)
    if (debug[k] == save_banner && debug[k - 1].empty() && debug[k + 1].empty()) ++banners;
  EXPECT_EQ(banners, 3);

  // tm.csv: measured columns by format and sum, the prediction's timings exactly.
  const auto tm = lines_of(slurp(f.dir.save_dir() / "tm.csv"));
  ASSERT_EQ(tm.size(), 4u);
  EXPECT_EQ(tm[0], "name total read save pred init resize detect filter");
  // Groups 1 to 5 are name, total, read, save and pred. The other four columns are fixed text:
  // 0.0011, 0.0022, 0.0033 and 0.0044 rounded to three decimals.
  const std::regex row(R"((\S+) (\d+\.\d{3}) (\d+\.\d{3}) (\d+\.\d{3}) (\d+\.\d{3}) 0\.001 0\.002 0\.003 0\.004)");
  for (std::size_t k = 0; k < tm_names.size(); ++k) {
    std::smatch m;
    ASSERT_TRUE(std::regex_match(tm[k + 1], m, row)) << tm[k + 1];
    EXPECT_EQ(m[1], tm_names[k]);
    // Exact equality holds because the scripted totals have one decimal: "0.200" and 0.2 parse to
    // the same double.
    EXPECT_EQ(std::stod(m[5]), f.p->records.at(tm_names[k]).tm_pred.tm_pred_total);
    // Each of the four numbers is rounded to three decimals and may be off by 0.0005, so the
    // printed sum can miss by up to 0.002. The bound adds a little for floating point.
    EXPECT_NEAR(std::stod(m[2]), std::stod(m[3]) + std::stod(m[4]) + std::stod(m[5]), 0.0021) << tm[k + 1];
  }
}

TEST(pred_file, save_switches_are_on_only_for_True) {
  struct c {
    std::string save_img, save_mark;
    bool pred, mark;
  };
  // Only the exact spelling "True" switches an option on; "true", "TRUE" and "1" leave it off. The
  // second and third rows turn on one switch each, which shows that the two do not depend on one
  // another.
  for (const auto& [save_img, save_mark, pred, mark] :
       std::vector<c>{{"true", "TRUE", false, false}, {"True", "False", true, false}, {"1", "True", false, true}}) {
    // A new scratch folder for each row, so images saved in one round cannot satisfy the next.
    run_fixture f("switch", {"--save_img", save_img, "--save_mark", save_mark});
    write_image(f.dir.img_dir() / "a.jpg");
    f.p->records = {{"a.jpg", record({{"cat", 0.9f}}, 0.1, {{"cat", 0.9f}})}};
    f.p->pred_file();
    EXPECT_EQ(fs::exists(f.dir.save_dir() / "images_pred" / "Found_a.jpg"), pred) << save_img;
    EXPECT_EQ(fs::exists(f.dir.save_dir() / "images_mark" / "Found_a.jpg"), mark) << save_mark;
  }
}

TEST(pred_file, startup_may_reorder_names_but_not_change_their_number) {
  run_fixture f("startup");
  for (const char* n : {"a.jpg", "b.jpg", "c.jpg"}) {
    write_image(f.dir.img_dir() / n);
    f.p->records.emplace(n, record({}, 0.1, {}));
  }
  f.p->reverse_names = true;
  const auto order = listed_jpgs(f.dir.img_dir());
  f.p->pred_file();
  const auto detail = lines_of(slurp(f.dir.save_dir() / "detail.csv"));
  ASSERT_EQ(detail.size(), 4u);
  // The hook reversed three names, so data row 0 belongs to listing entry 2, row 1 to entry 1 and
  // row 2 to entry 0.
  for (std::size_t k = 0; k < 3; ++k) EXPECT_EQ(detail[k + 1], order[2 - k] + " None 0 0 0");

  // The same predictor runs again, now returning four names for three listed. The run must raise
  // an error that names the hook at fault.
  f.p->add_name = true;
  try {
    f.p->pred_file();
    FAIL() << "a startup hook that added a name went unnoticed";
  } catch (const error& e) {
    EXPECT_NE(std::string(e.what()).find("pred_file_startup"), std::string::npos) << e.what();
  }
}

TEST(pred_file, empty_directory_still_calls_the_run_hooks) {
  run_fixture f("empty");
  // The folder is not literally empty: it holds one valid image whose extension is not accepted,
  // so the list of names has no entries.
  write_image(f.dir.img_dir() / "photo.jpeg");
  f.p->pred_file();
  EXPECT_EQ(f.p->calls, (std::vector<std::string>{"init_caffe", "get_pred_save_dir",
                                                  "pred_file_startup " + f.dir.img_dir().string() + " 0",
                                                  "pred_file_teardown", "get_summary_text_lines"}));
  // Message 0 announces the directory, message 1 gives the count.
  EXPECT_EQ(f.log(log_level::info)[1], "Found 0 jpg files");
  EXPECT_EQ(f.report("tm.csv"), "name total read save pred init resize detect filter\n");
  EXPECT_EQ(f.report("detail.csv"), "name result cat dog bird\n");
  // With no predictions the average, maximum and minimum all print as zero, and the signs of the
  // two differences stay.
  EXPECT_EQ(f.report("summary.txt"), "\n" + std::string(42, '~') +
                                         "\nTime Avg: 0.000s\nTime Max: 0.000s  +0.000s\nTime Min: 0.000s  -0.000s\n" +
                                         std::string(42, '~') + "\n\n");
}

TEST(pred_file, unset_image_directory_touches_nothing) {
  run_fixture f("unset");
  // The option is emptied after construction, so the predictor itself is built normally and only
  // the run meets the unset value.
  f.p->_args.set("img_dir", value{});
  try {
    f.p->pred_file();
    FAIL() << "ran without an image directory";
  } catch (const error& e) {
    EXPECT_NE(std::string(e.what()).find("img_dir"), std::string::npos) << e.what();
  }
  // The option is examined after init_caffe but before the save directory is asked for, which is
  // why no output folder appears.
  EXPECT_EQ(f.p->calls, (std::vector<std::string>{"init_caffe"}));
  EXPECT_FALSE(fs::exists(f.dir.path / "out"));
  EXPECT_FALSE(f.p->_save_dir.has_value());
}

TEST(pred_file, unlistable_image_directory_leaves_reports_with_headers_only) {
  run_fixture f("unlistable");
  // fs::remove deletes only an empty folder, which this one still is.
  fs::remove(f.dir.img_dir());
  try {
    f.p->pred_file();
    FAIL() << "listed a missing directory";
  } catch (const error& e) {
    EXPECT_NE(std::string(e.what()).find(f.dir.img_dir().string()), std::string::npos) << e.what();
  }
  EXPECT_EQ(f.report("summary.txt"), "");
  // The header is there although listing failed, so the report files are opened and given their
  // headers before the directory is read.
  EXPECT_EQ(f.report("tm.csv"), "name total read save pred init resize detect filter\n");
  EXPECT_EQ(f.report("detail.csv"), "name result cat dog bird\n");
}

TEST(pred_file, error_in_the_middle_keeps_the_rows_so_far_and_writes_no_summary) {
  run_fixture f("middle");
  for (const char* n : {"a.jpg", "b.jpg", "c.jpg"}) {
    write_image(f.dir.img_dir() / n);
    f.p->records.emplace(n, record({}, 0.1, {}));
  }
  // Lets the first file through and throws at the second, with a third still waiting.
  f.p->fail_after_pred_file_at = 1;
  EXPECT_THROW(f.p->pred_file(), std::runtime_error);
  const std::string first = listed_jpgs(f.dir.img_dir())[0];
  EXPECT_EQ(f.report("summary.txt"), "");
  // The hook throws before the second file's row is written, so only the first file has one. The
  // exception leaves pred_file with its own type and skips both teardown and summary.
  EXPECT_EQ(f.report("detail.csv"), "name result cat dog bird\n" + first + " None 0 0 0\n");
  EXPECT_EQ(lines_of(slurp(f.dir.save_dir() / "tm.csv")).size(), 2u);
  EXPECT_EQ(std::count(f.p->calls.begin(), f.p->calls.end(), "pred_file_teardown"), 0);
}

TEST(pred_file, real_model_over_cifar10_copies) {
  std::string reason;
  if (!fixtures::have_shared(&reason)) GTEST_SKIP() << reason;
  const auto m = fixtures::load_shared_model("cifar10_quick_bgr");
  run_dir dir("real");
  const fs::path d = dir.img_dir();
  // Ten images of each class.
  std::map<std::string, std::string> label;
  std::map<std::string, int> per_class;
  // The counter rises for refused files too, which does no harm: once past ten, a class takes no
  // more. Ten classes give 100 copied images.
  for (const auto& [file, l] : fixtures::shared_labels("cifar10"))
    if (per_class[l]++ < 10) {
      fs::copy_file(fs::path(fixtures::shared_images("cifar10")) / file, d / file);
      label[file] = l;
    }
  fs::create_directory(d / "x.jpg");
  std::ofstream(d / "broken.jpg") << "not a jpeg";
  ::cls_pred::threshold_map thresholds;
  for (const auto& c : m.labels) thresholds[c] = 0.0;  // every class passes: marks hold all ten
  // Declared before the predictor and so destroyed after it.
  fixtures::host_guard g;
  ::cls_pred::cls_pred p(fixtures::config(m.labels, thresholds),
                       std::vector<std::string>{"--def", m.prototxt, "--net", m.caffemodel, "--mean", m.mean_file,
                                                "--data_size", "32", "--force_cpu", "1", "--save_img", "True",
                                                "--img_dir", d.string(), "--pred_dir", (dir.path / "out").string()});
  p.pred_file();

  // The directory and the undecodable file fail in pred_img and the run goes on.
  const auto errors = g.host->texts(log_level::error);
  EXPECT_EQ(std::count(errors.begin(), errors.end(), "incorrect image!"), 2);
  // The name is searched with a space on each side, so "x.jpg" cannot match inside a longer name.
  // The size test keeps size() - 7 from wrapping around.
  for (const std::string n : {"x.jpg", "broken.jpg"})
    EXPECT_EQ(std::count_if(errors.begin(), errors.end(),
                            [&](const std::string& e) { return e.find(" " + n + " ") != std::string::npos &&
                                                               e.size() > 7 && e.compare(e.size() - 7, 7, "Failed!") == 0; }),
              1) << n;
  // The 100 copies plus the folder and the broken file, which count as found although both fail
  // later.
  EXPECT_EQ(g.host->texts(log_level::info)[1], "Found 102 jpg files");

  const auto rows = lines_of(slurp(dir.save_dir() / "detail.csv"));
  ASSERT_EQ(rows.size(), 101u);
  int correct = 0;
  for (std::size_t k = 1; k < rows.size(); ++k) {
    std::istringstream in(rows[k]);
    std::string name, result;
    in >> name >> result;
    EXPECT_EQ(result, "Found") << rows[k];
    std::vector<double> probs;
    for (double v; in >> v;) probs.push_back(v);
    ASSERT_EQ(probs.size(), 10u) << rows[k];
    double sum = 0;
    for (double v : probs) sum += v;
    // Ten cells rounded to four decimals can shift the sum by at most 0.0005, well inside the
    // tolerance.
    EXPECT_NEAR(sum, 1.0, 0.002) << rows[k];  // the network's softmax, class by class
    // The position within the row serves as the index into the labels, which relies on the detail
    // columns following the model's label order.
    const auto best = std::max_element(probs.begin(), probs.end()) - probs.begin();
    correct += m.labels[best] == label.at(name);
    EXPECT_TRUE(fs::is_regular_file(dir.save_dir() / "images_pred" / ("Found_" + name))) << name;
  }
  RecordProperty("correct_of_100", correct);
  EXPECT_GE(correct, 65) << "CIFAR-10 quick classifies about 73 % of these images correctly";
  EXPECT_EQ(lines_of(slurp(dir.save_dir() / "tm.csv")).size(), 101u);
}

}  // namespace
