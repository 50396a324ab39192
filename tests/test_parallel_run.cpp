// The parallel run against the sequential one on the real CIFAR-10 quick model: the same reports
// and log lines (times aside), hooks in input order on the calling thread, overrides honoured,
// and an error in the middle ending both runs alike.
#include <algorithm>
#include <filesystem>
#include <fstream>
#include <map>
#include <regex>
#include <sstream>
#include <thread>

#include <unistd.h>

#include <gtest/gtest.h>

#include <opencv2/imgcodecs.hpp>

#include "cls_pred/batch/parallel_run.h"
#include "cls_pred/batch/read_ahead.h"
#include "cls_pred/cls_pred.h"
#include "fixtures/capture.h"
#include "fixtures/files.h"
#include "fixtures/shared_models.h"
#include "fixtures/tool_process.h"

using namespace cls_pred;
namespace fs = std::filesystem;

namespace {

std::string slurp(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

/// A run's outputs with every time replaced by "T": timing fields and summary figures, the
/// progress lines' last field and pred_img's timing lines. Confidences keep all their digits.
std::string mask_times(const std::string& text) {
  static const std::regex time(R"(\d+\.\d{3}(?![0-9]))");
  return std::regex_replace(text, time, "T");
}

/// Three splits of two by two and five crops: ten pieces per image.
void ten_pieces(::cls_pred::cls_pred& p) {
  p.set_arg("splits_num", std::int64_t{3});
  p.set_arg("splits_kernel", std::int64_t{2});
  p.set_arg("crop_type", std::string("multi"));
  for (const char* k : {"crop_w", "crop_h"}) p.set_arg(k, std::int64_t{12});
  p.set_arg("crop_num", std::int64_t{5});
}

/// Hooks and save_img record what they get, in order, and whether they ran on `caller`.
/// Errors can be planted: a hook that throws at one file, or an option that makes the
/// prediction of one file fail wherever it runs.
struct observed : ::cls_pred::cls_pred {
  explicit observed(std::shared_ptr<model_config> c) : cls_pred(std::move(c)) {}

  std::thread::id caller = std::this_thread::get_id();
  bool off_thread = false;
  std::map<std::string, std::vector<std::string>> calls;  // by hook
  std::string throw_before, bad_crop_at;  // bare file names
  std::string change_from;  // bare file name: from it on, ten pieces per file and thresholds of 0.9
  bool throw_after = false;               // at the 31st predicted file
  std::map<std::string, std::string> late;                // file name -> JPEG bytes written by before_pred_file
  std::string current;

  void note(const std::string& hook, const std::string& what) {
    off_thread |= std::this_thread::get_id() != caller;
    calls[hook].push_back(what);
  }
  void before_pred_file(const std::string& img_file) override {
    current = fs::path(img_file).filename().string();
    note("before", current);
    if (auto it = late.find(current); it != late.end()) std::ofstream(img_file, std::ios::binary) << it->second;
    if (current == bad_crop_at) set_arg("crop_type", std::string("sideways"));
    if (current == change_from) {
      ten_pieces(*this);
      for (auto& [name, threshold] : _model_confidence) threshold = 0.9;
    }
    if (current == throw_before) throw error("before_pred_file refuses " + current);
  }
  void after_pred_file(const det_dict& d) override {
    note("after", d.to_string());
    if (throw_after && calls["after"].size() == 31) throw error("after_pred_file refuses");
  }
  std::string get_pred_result_text(const det_dict& d, cv::Mat& im) override {
    note("text", d.to_string() + " " + std::to_string(im.rows));
    return cls_pred::get_pred_result_text(d, im);
  }
  void save_img(const det_dict& d, cv::Mat im, const std::string& name, const std::string& suffix) override {
    note("save", name + " " + suffix);
    cls_pred::save_img(d, std::move(im), name, suffix);
  }
  void pred_file_teardown() override { note("teardown", ""); }
};

/// Overrides pred_img: the library's prediction, then every third verdict dropped.
struct own_pred_img : observed {
  using observed::observed;
  int seen = 0;
  pred_record pred_img(const cv::Mat& im) override {
    note("pred_img", std::to_string(im.cols));
    pred_record r = cls_pred::pred_img(im);
    if (r.result_dets && ++seen % 3 == 0) r.result_dets = det_dict{};
    return r;
  }
};

struct own_parse_result : observed {
  using observed::observed;
  det_dict parse_result(const cv::Mat& p) override { return cls_pred::parse_result(p); }
};

/// results.csv with its last field (time_pred) of every row replaced by "T".
std::string mask_results_times(const std::string& text) {
  static const std::regex time(R"(,\d+\.\d{6}\n)");
  return std::regex_replace(text, time, ",T\n");
}

struct run_output {
  std::string summary, tm, detail, results, error;
  std::vector<std::string> log;  // "level text", times masked
  std::string parallel_lines;     // the parallel run's own debug lines, left out of `log`
  std::map<std::string, std::vector<std::string>> calls;
  bool off_thread = false;
  std::map<std::string, std::string> images;  // saved file name -> bytes
};

class parallel_run : public ::testing::Test {
 protected:
  static inline fs::path root;
  static inline std::string jpeg_bytes;  // a real image, for the files that appear late

  static void SetUpTestSuite() {
    std::string reason;
    if (!fixtures::have_shared(&reason)) return;
    root = fs::temp_directory_path() / ("cls_pred_parallel_" + std::to_string(::getpid()));
    fs::remove_all(root);
    const fs::path d = root / "images";
    fs::create_directories(d);
    int n = 0;
    for (const auto& [file, label] : fixtures::shared_labels("cifar10")) {
      if (n++ % 10) continue;  // 100 of the 1000, every class
      fs::copy_file(fs::path(fixtures::shared_images("cifar10")) / file, d / file);
      if (jpeg_bytes.empty()) jpeg_bytes = slurp(d / file);
    }
    std::ofstream(d / "broken.jpg") << "not a jpeg";
  }
  static void TearDownTestSuite() {
    if (!root.empty()) fs::remove_all(root);
  }

  void SetUp() override {
    std::string reason;
    if (!fixtures::have_shared(&reason)) GTEST_SKIP() << reason;
  }

  template <typename P = observed>
  run_output run(int jobs, const std::function<void(P&)>& plant = {}) {
    const auto m = fixtures::load_shared_model("cifar10_quick_bgr");
    threshold_map thresholds;
    for (const auto& c : m.labels) thresholds[c] = 0.3;
    // Files whose bytes before_pred_file writes: a read ahead of the hook would find no image.
    for (const char* late : {"late_a.jpg", "late_b.jpg"}) std::ofstream(root / "images" / late) << "not yet";
    // One result folder for every run, as its path shows in the log; emptied after the run.
    const fs::path out = root / "out";
    fs::remove_all(out);
    run_output r;
    {
      fixtures::host_guard g;
      auto p = ::cls_pred::cls_pred::make<P>(
          fixtures::config(m.labels, thresholds),
          std::vector<std::string>{"--def", m.prototxt, "--net", m.caffemodel, "--mean", m.mean_file, "--data_size",
                                   "32", "--force_cpu", "1", "--save_img", "True", "--save_mark", "True",
                                   "--img_dir", (root / "images").string(), "--pred_dir", out.string()});
      p->late = {{"late_a.jpg", jpeg_bytes}, {"late_b.jpg", jpeg_bytes}};
      p->set_arg(jobs_field, std::int64_t{jobs});
      if (plant) plant(*p);
      try {
        p->pred_file();
      } catch (const std::exception& e) {
        r.error = e.what();
      }
      static const std::regex jobs_text("jobs=\\d+");
      for (const auto& l : g.host->lines)
        if (l.text.rfind("parallel run", 0) == 0)
          r.parallel_lines += l.text + "\n";
        else
          r.log.push_back(std::to_string(static_cast<int>(l.level)) + " " +
                          std::regex_replace(mask_times(l.text), jobs_text, "jobs=N"));
      r.calls = p->calls;
      r.off_thread = p->off_thread;
    }
    const fs::path save = out / "images";
    r.summary = mask_times(slurp(save / "summary.txt"));
    r.tm = mask_times(slurp(save / "tm.csv"));
    r.detail = slurp(save / "detail.csv");
    r.results = mask_results_times(slurp(save / "results.csv"));
    for (const char* sub : {"images_pred", "images_mark"})
      if (fs::is_directory(save / sub))
        for (const auto& e : fs::directory_iterator(save / sub))
          r.images[std::string(sub) + "/" + e.path().filename().string()] = slurp(e.path());
    fs::remove_all(out);
    return r;
  }

  static void expect_same(const run_output& seq, const run_output& par) {
    EXPECT_EQ(par.error, seq.error);
    EXPECT_EQ(par.summary, seq.summary);
    EXPECT_EQ(par.tm, seq.tm);
    EXPECT_EQ(par.detail, seq.detail);
    EXPECT_EQ(par.results, seq.results);
    ASSERT_EQ(par.log.size(), seq.log.size());
    for (std::size_t k = 0; k < seq.log.size(); ++k) ASSERT_EQ(par.log[k], seq.log[k]) << "log line " << k;
    EXPECT_EQ(par.images, seq.images);
    EXPECT_FALSE(par.off_thread) << "a hook or save_img ran off the calling thread";
  }
};

TEST_F(parallel_run, same_reports_log_lines_hooks_and_images_as_the_sequential_run) {
  const run_output seq = run(1), par = run(4);
  expect_same(seq, par);
  EXPECT_EQ(par.calls, seq.calls);  // each hook's calls in input order, with the same arguments
  EXPECT_EQ(par.parallel_lines, fmt::format("parallel run: 4 workers read and predict, {} OpenCV threads each\n",
                                           std::max(1, usable_cores() / 4)))
      << "on " << usable_cores() << " cores";
  // 100 images and the two late ones predicted; broken.jpg failed; both images saved for each.
  EXPECT_EQ(std::count(seq.detail.begin(), seq.detail.end(), '\n'), 103);
  EXPECT_EQ(std::count(seq.results.begin(), seq.results.end(), '\n'), 104);  // broken.jpg has its row
  EXPECT_NE(seq.results.find("\nbroken.jpg,failed: unreadable image,,"), std::string::npos);
  EXPECT_NE(seq.detail.find("\nlate_a.jpg Found "), std::string::npos) << "read before before_pred_file wrote it";
  EXPECT_EQ(seq.images.size(), 204u);
  EXPECT_EQ(std::count(seq.log.begin(), seq.log.end(), "40 incorrect image!"), 1);
  EXPECT_TRUE(std::any_of(seq.log.begin(), seq.log.end(),
                          [](const std::string& l) { return l.rfind("10 cls image with args: Namespace(", 0) == 0; }));
  // An odd number of workers agrees too.
  expect_same(seq, run(3));
}

TEST_F(parallel_run, cpp_override_of_pred_img_is_called_in_order_on_the_calling_thread) {
  const run_output seq = run<own_pred_img>(1), par = run<own_pred_img>(4);
  expect_same(seq, par);
  EXPECT_EQ(par.calls, seq.calls);
  EXPECT_EQ(par.calls.at("pred_img").size(), 103u);
  EXPECT_NE(par.parallel_lines.find("is overridden"), std::string::npos) << par.parallel_lines;
  EXPECT_NE(par.detail.find(" None "), std::string::npos) << "the override's dropped verdicts";
}

/// Replaces filter_confidence one class below the one `make` builds.
struct filter_in_between : observed {
  using observed::observed;
  det_dict filter_confidence(const det_dict& d) override { return d; }
};
struct below_filter_in_between : filter_in_between {
  using filter_in_between::filter_in_between;
};
/// An overload beside the library's pred_img: &T::pred_img names no single function.
struct overloaded_pred_img : observed {
  using observed::observed;
  using cls_pred::pred_img;
  pred_record pred_img(int side) { return pred_img(cv::Mat(side, side, CV_8UC3)); }
};
struct own_init_caffe : observed {
  using observed::observed;
  void init_caffe() override { cls_pred::init_caffe(); }
};

// What a compiler cannot see through a bound member function (clang) must still be found from
// the class's declarations: the tool's own predictor overrides only hooks.
TEST_F(parallel_run, workers_predict_only_for_the_library_own_prediction) {
  const auto m = fixtures::load_shared_model("cifar10_quick_bgr");
  const std::vector<std::string> args{"--def", m.prototxt, "--net", m.caffemodel, "--data_size", "32", "--force_cpu", "1"};
  fixtures::host_guard g;
  const auto may = [](const std::shared_ptr<::cls_pred::cls_pred>& p) {
    p->init_caffe();
    return workers_may_predict(*p, 2);
  };
  struct c {
    const char* what;
    std::shared_ptr<::cls_pred::cls_pred> p;
    bool workers;
  };
  for (const auto& [what, p, workers] : std::vector<c>{
           {"the library's class", std::make_shared<::cls_pred::cls_pred>(fixtures::config(), args), true},
           {"hooks only", ::cls_pred::cls_pred::make<observed>(fixtures::config(), args), true},
           {"pred_img", ::cls_pred::cls_pred::make<own_pred_img>(fixtures::config(), args), false},
           {"parse_result", ::cls_pred::cls_pred::make<own_parse_result>(fixtures::config(), args), false},
           {"init_caffe", ::cls_pred::cls_pred::make<own_init_caffe>(fixtures::config(), args), false},
           {"filter_confidence in a base", ::cls_pred::cls_pred::make<below_filter_in_between>(fixtures::config(), args),
            false},
           {"an overload of pred_img", ::cls_pred::cls_pred::make<overloaded_pred_img>(fixtures::config(), args), false},
       })
    EXPECT_EQ(may(p), workers) << what;
  // Built without make, a derived class cannot be seen into: its files go one at a time.
  struct direct : observed {
    direct(std::shared_ptr<model_config> c, const std::vector<std::string>& a) : observed(std::move(c)) {
      _parse_args(a);
    }
  };
  EXPECT_FALSE(may(std::make_shared<direct>(fixtures::config(), args)));
  // No network loaded yet: nothing for the workers to copy.
  EXPECT_FALSE(workers_may_predict(*::cls_pred::cls_pred::make<observed>(fixtures::config(), args), 2));
}

TEST_F(parallel_run, an_error_in_the_middle_ends_both_runs_alike) {
  struct error_case {
    const char* what;
    std::function<void(observed&)> plant;
    const char* message;
  };
  const std::vector<error_case> cases = {
      {"prediction fails on a worker", [](observed& p) { p.bad_crop_at = "cat_0030.jpg"; }, "sideways"},
      {"before_pred_file throws", [](observed& p) { p.throw_before = "dog_0050.jpg"; }, "refuses dog_0050.jpg"},
      {"after_pred_file throws", [](observed& p) { p.throw_after = true; }, "after_pred_file refuses"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    run_output seq = run(1, c.plant), par = run(4, c.plant);
    EXPECT_NE(seq.error.find(c.message), std::string::npos) << seq.error;
    expect_same(seq, par);
    EXPECT_EQ(seq.summary, "");  // no summary, no teardown, the rows written so far
    EXPECT_EQ(par.calls.count("teardown"), 0u);
    EXPECT_GT(std::count(par.detail.begin(), par.detail.end(), '\n'), 5);
    for (const char* hook : {"after", "text", "save"}) EXPECT_EQ(par.calls[hook], seq.calls[hook]) << hook;
  }
}

// Files passed through the network together (up to sixteen to a pass) give the rows, images and
// log lines of one file per pass: with one piece per file, with ten, and with a hook's change of
// the pieces and thresholds in the middle of the run, which no pass may straddle.
TEST_F(parallel_run, files_passed_together_give_what_one_file_per_pass_gives) {
  struct restore {
    double before = detail::together_below_seconds();
    ~restore() { detail::set_together_below_seconds(before); }
  } guard;
  const std::vector<std::pair<const char*, std::function<void(observed&)>>> cases = {
      {"one piece per file", {}},
      {"ten pieces per file", [](observed& p) { ten_pieces(p); }},
      {"ten pieces and thresholds of 0.9 from dog_0050.jpg on", [](observed& p) { p.change_from = "dog_0050.jpg"; }},
  };
  for (const auto& [what, plant] : cases) {
    SCOPED_TRACE(what);
    detail::set_together_below_seconds(0);  // no pass is short: one file per pass
    const run_output seq = run(1, plant);
    std::size_t before = detail::files_passed_together();
    const run_output one_each = run(4, plant);
    EXPECT_EQ(detail::files_passed_together(), before);
    detail::set_together_below_seconds(1e9);  // every pass is short
    before = detail::files_passed_together();
    const run_output together = run(4, plant);
    EXPECT_GE(detail::files_passed_together() - before, 16u) << "not one full pass of files together";
    expect_same(seq, one_each);
    expect_same(seq, together);
    EXPECT_EQ(together.calls, seq.calls);
  }
}

// The tool's --jobs: a parallel run's outputs are the sequential run's; wrong values are usage errors.
TEST_F(parallel_run, tool_jobs_option) {
  const auto m = fixtures::load_shared_model("cifar10_quick_bgr");
  const fs::path config = root / "model.json";
  std::ofstream(config) << R"({"labels": ")" << m.dir << R"(/labels.txt", "thresholds": {}, "default_threshold": 0.3,
      "args": {"--def": ")" << m.prototxt << R"(", "--net": ")" << m.caffemodel << R"(", "--mean": ")" << m.mean_file
                        << R"(", "--data_size": 32, "--force_cpu": 1}})";
  for (const char* late : {"late_a.jpg", "late_b.jpg"})
    fs::copy_file(root / "images" / "cat_0030.jpg", root / "images" / late, fs::copy_options::overwrite_existing);
  const auto tool = [&](const std::string& jobs, const std::string& log) {
    const std::string cmd = std::string(CLS_PRED_BINARY_DIR "/bin/cls_pred") + " --model_config " + config.string() +
                            " --img_dir " + (root / "images").string() + " --pred_dir " + (root / "out").string() +
                            " " + jobs + " >/dev/null 2>" + (root / log).string();
    const int status = std::system(cmd.c_str());
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  };
  ASSERT_EQ(tool("--jobs 1", "seq.err"), 0) << slurp(root / "seq.err");
  const std::string detail = slurp(root / "out" / "images" / "detail.csv");
  const std::string tm = mask_times(slurp(root / "out" / "images" / "tm.csv"));
  ASSERT_EQ(tool("--jobs=3", "par.err"), 0) << slurp(root / "par.err");
  EXPECT_EQ(slurp(root / "out" / "images" / "detail.csv"), detail);
  EXPECT_EQ(mask_times(slurp(root / "out" / "images" / "tm.csv")), tm);
  EXPECT_EQ(mask_times(slurp(root / "par.err")), mask_times(slurp(root / "seq.err")));
  EXPECT_EQ(std::count(detail.begin(), detail.end(), '\n'), 103);
  // The tool's own predictor overrides hooks only, so its workers predict, whatever the compiler.
  ASSERT_EQ(tool("--jobs 2 --log_level debug", "debug.err"), 0) << slurp(root / "debug.err");
  EXPECT_NE(slurp(root / "debug.err").find("parallel run: 2 workers read and predict"), std::string::npos);
  for (const char* bad : {"--jobs 0", "--jobs many", "--jobs=-1", "--jobs"}) {
    EXPECT_EQ(tool(bad, "bad.err"), 2) << bad;
    EXPECT_NE(slurp(root / "bad.err").find("--jobs"), std::string::npos) << bad;
  }
  fs::remove_all(root / "out");
}

// Photos whose decoded images exceed the read-ahead limit two at a time: the workers hold back,
// yet the file whose turn is next is always read, so the run neither stalls nor changes.
TEST(parallel_run_read_ahead, images_larger_than_the_limit_go_through_in_order) {
  fixtures::temp_dir d("read_ahead");
  const auto m = fixtures::tiny_model::write(d.path / "model");
  const std::size_t w = 4000, h = 3000, bytes = w * h * 3;
  ASSERT_GT(2 * bytes, held_ahead_bytes);
  std::vector<uchar> jpg;
  for (int i = 0; i < 6; ++i) {
    cv::imencode(".jpg", cv::Mat(h, w, CV_8UC3, cv::Scalar(20 * i, 40, 250 - 20 * i)), jpg);
    d.write(fmt::format("imgs/big_{:02d}.jpg", i), std::string(jpg.begin(), jpg.end()));
  }
  const auto detail = [&](int jobs) {
    fixtures::host_guard g;
    ::cls_pred::cls_pred p(fixtures::config({"a", "b"}, {{"a", 0.0}, {"b", 0.0}}),
                         std::vector<std::string>{"--def", m.prototxt, "--net", m.caffemodel, "--data_size", "8",
                                                  "--force_cpu", "1", "--img_dir", (d.path / "imgs").string(),
                                                  "--pred_dir", (d.path / "out").string()});
    p.set_arg(jobs_field, std::int64_t{jobs});
    p.pred_file();
    return fixtures::slurp(d.path / "out" / "imgs" / "detail.csv");
  };
  const std::string seq = detail(1);
  EXPECT_EQ(std::count(seq.begin(), seq.end(), '\n'), 7);
  EXPECT_EQ(detail(3), seq);

  // The accounting itself: held back once full, the next file excepted, free again when it ends.
  read_ahead r(100, 1);
  r.add(60);
  EXPECT_TRUE(r.may_read(1));
  r.add(60);
  EXPECT_FALSE(r.may_read(2));
  EXPECT_TRUE(r.may_read(0)) << "the file whose turn is next";
  EXPECT_TRUE(r.finish(0, 60)) << "workers held back must look again";
  EXPECT_TRUE(r.may_read(2));
  EXPECT_FALSE(r.finish(1, 60));
  EXPECT_EQ(r.held(), 0u);
}

// Images larger than the limit: each worker may have one of the largest size waiting, so that
// one file finishing before an earlier one does not stop every worker; no more than that.
TEST(parallel_run_read_ahead, each_worker_may_hold_one_image_of_the_largest_size) {
  read_ahead r(100, 3);
  EXPECT_EQ(r.room(), 100u);
  r.add(60);
  r.add(60);
  EXPECT_EQ(r.room(), 180u);
  EXPECT_TRUE(r.may_read(5)) << "120 bytes wait: less than three images of 60";
  r.add(60);
  EXPECT_FALSE(r.may_read(5)) << "three images of 60 wait";
  EXPECT_TRUE(r.may_read(0)) << "the file whose turn is next";
  EXPECT_TRUE(r.finish(0, 60)) << "workers held back must look again";
  EXPECT_TRUE(r.may_read(5));
  // Small images keep the limit in bytes.
  read_ahead small(100, 15);
  for (int i = 0; i < 20; ++i) small.add(5);
  EXPECT_FALSE(small.may_read(30));
}

TEST(parallel_run_option, jobs_is_off_by_default_and_checked) {
  fixtures::host_guard g;
  ::cls_pred::cls_pred p(fixtures::config(), std::vector<std::string>{});
  EXPECT_EQ(p._args.size(), 25u);
  EXPECT_EQ(jobs_from_args(p._args), 1);
  p.set_arg(jobs_field, std::int64_t{8});
  EXPECT_EQ(jobs_from_args(p._args), 8);
  for (const value& bad : {value(std::int64_t{0}), value(std::int64_t{-2})}) {
    p.set_arg(jobs_field, bad);
    try {
      jobs_from_args(p._args);
      ADD_FAILURE() << "no error";
    } catch (const error& e) {
      EXPECT_NE(std::string(e.what()).find("jobs"), std::string::npos) << e.what();
    }
  }
  p.set_arg(jobs_field, std::string("4"));
  EXPECT_THROW(jobs_from_args(p._args), option_type_error);
  EXPECT_GE(usable_cores(), 1);
}

}  // namespace
