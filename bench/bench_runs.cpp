/*
 * Measures the contenders one call at a time, as images per second, and the library's load time
 * and memory. The rate functions load and warm up before starting their clock where they hold the
 * network themselves, while the Python peer times itself and prints its rate. Peak memory takes
 * two processes: peak_rss_kb starts this program again with --rss-child, child_main does one
 * library run and prints a line of its process status, and read_figure picks the number out of it.
 * The printed line and the key searched for must therefore agree.
 */
#include "bench_runs.h"

#include "video_bench.h"

#include <algorithm>
#include <array>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <stdexcept>

#include <fmt/format.h>
#include <opencv2/dnn.hpp>
#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>

#include "cls_pred/cls_pred.h"
#include "cls_pred/network/engine.h"
#include "cls_pred/network/net.h"
#include "hand_built.h"
#include "cls_pred/common/clock.h"

namespace bench {
namespace {

/// Info-level logging whose lines are formatted and then dropped.
class null_host : public cls_pred::host_services {
 public:
  void log(cls_pred::log_level, std::string_view) override {}
};

}  // namespace

double bare_loop(const bench_case& c, const std::vector<std::string>& files) {
  cv::dnn::Net net = cv::dnn::readNetFromCaffe(c.prototxt, c.caffemodel);
  net.setPreferableBackend(cv::dnn::DNN_BACKEND_OPENCV);
  net.setPreferableTarget(cv::dnn::DNN_TARGET_CPU);
  const cv::Scalar mean(c.mean[0], c.mean[1], c.mean[2]);
  const cv::Size size(c.data_size, c.data_size);
  net.setInput(cv::Mat(std::vector<int>{1, 3, c.data_size, c.data_size}, CV_32F, cv::Scalar(0)), "data");
  net.forward("prob");  // warm-up, as the library's load does
  double sink = 0;
  const double start = cls_pred::clock_seconds();
  for (const auto& f : files) {
    const cv::Mat im = cv::imread(f);
    if (im.empty()) continue;
    cv::Mat piece;
    cv::resize(im, piece, size);
    // The image already has the network's size, so the empty cv::Size() asks for no further
    // resize. Red and blue are not swapped, which matches the B, G, R order of c.mean.
    net.setInput(cv::dnn::blobFromImage(piece, 1.0, cv::Size(), mean, false, false, CV_32F), "data");
    sink += net.forward("prob").at<float>(0);
  }
  const double seconds = cls_pred::clock_seconds() - start;
  if (sink < 0) std::fputs("", stderr);  // keeps the loop's result alive
  return static_cast<double>(files.size()) / seconds;
}

double library_run(const bench_case& c, const std::string& img_dir, int jobs, const std::string& pred_dir,
                   const std::string& engine, const std::vector<std::pair<std::string, cls_pred::value>>& settings,
                   std::size_t files) {
  // Host and log threshold are shared by the whole process, so both are saved here and put back
  // after the run. Info level keeps the cost of producing log lines in the figure.
  auto previous = cls_pred::set_host(std::make_shared<null_host>());
  const auto threshold = cls_pred::log_threshold();
  cls_pred::set_log_threshold(cls_pred::log_level::info);
  cls_pred::threshold_map thresholds;
  for (const auto& k : c.classes) thresholds[k] = 0.5;
  cls_pred::cls_pred p(std::make_shared<cls_pred::static_model_config>(c.classes, thresholds),
                       std::vector<std::string>{"--def", c.prototxt, "--net", c.caffemodel, "--mean", c.mean_file,
                                                "--data_size", std::to_string(c.data_size), "--force_cpu", "1",
                                                "--img_dir", img_dir, "--pred_dir", pred_dir});
  // With 0 the field is left alone and the run is sequential, which is contender B.
  if (jobs > 0) p.set_arg("jobs", std::int64_t{jobs});
  if (!engine.empty()) p.set_arg(cls_pred::engine_field, engine);
  // Applied after jobs and engine, so an entry for either of those fields is set last.
  for (const auto& [field, v] : settings) p.set_arg(field, v);
  p.init_caffe();
  // A non-zero `files` gives the number of items directly, for input that is not a folder of .jpg
  // files.
  const std::size_t n = files ? files : jpg_files(img_dir).size();
  const double start = cls_pred::clock_seconds();
  p.pred_file();
  const double seconds = cls_pred::clock_seconds() - start;
  cls_pred::set_log_threshold(threshold);
  cls_pred::set_host(previous);
  return static_cast<double>(n) / seconds;
}

double network_bytes(const bench_case& c, const std::string& engine) {
  const std::string e = engine.empty() ? cls_pred::default_engine() : engine;
  return static_cast<double>(cls_pred::net(c.prototxt, c.caffemodel, c.data_size, {}, e).loaded_bytes());
}

double load_seconds(const bench_case& c, const std::string& engine, int tries) {
  double best = 1e300;
  for (int i = 0; i < tries; ++i) {
    const double start = cls_pred::clock_seconds();
    const cls_pred::net n(c.prototxt, c.caffemodel, c.data_size, {}, engine);
    // The clock is read while `n` is still alive, so freeing the network is not part of the load
    // time.
    best = std::min(best, cls_pred::clock_seconds() - start);
  }
  return best;
}

double python_peer(const bench_case& c, const std::string& img_dir) {
  // fmt prints a double with the digits needed to read back the same value, so the peer subtracts
  // exactly the same means. The single quotes allow spaces in paths but not an apostrophe.
  const std::string cmd = fmt::format("'{}' '{}/peer_cv2.py' '{}' '{}' {} {} {} {} '{}'", CLS_PRED_BENCH_PYTHON,
                                      CLS_PRED_BENCH_SOURCE_DIR, c.prototxt, c.caffemodel, c.data_size, c.mean[0],
                                      c.mean[1], c.mean[2], img_dir);
  std::unique_ptr<FILE, int (*)(FILE*)> pipe(popen(cmd.c_str(), "r"), &pclose);
  if (!pipe) throw std::runtime_error("cannot run " + cmd);
  std::array<char, 256> line{};
  double rate = 0;
  while (std::fgets(line.data(), line.size(), pipe.get()))
    if (std::sscanf(line.data(), "images/s %lf", &rate) == 1) break;
  // popen succeeds as soon as the shell starts, so a script that fails shows up only here, as a
  // rate still at 0.
  if (rate <= 0) throw std::runtime_error("the Python peer printed no rate: " + cmd);
  return rate;
}

namespace {

std::string quoted(const std::string& s) { return "'" + s + "'"; }

/// Runs `cmd` and returns the number after `key` on the first line that starts with it.
double read_figure(const std::string& cmd, const std::string& key) {
  std::unique_ptr<FILE, int (*)(FILE*)> pipe(popen(cmd.c_str(), "r"), &pclose);
  if (!pipe) throw std::runtime_error("cannot run " + cmd);
  std::array<char, 512> line{};
  double v = -1;
  // atof skips the blanks after the key and stops at the unit: "VmHWM:   123456 kB" gives 123456.
  // The initial -1 marks a missing line, so only figures of 0 or more can be read this way.
  while (std::fgets(line.data(), line.size(), pipe.get()))
    if (std::string(line.data()).rfind(key, 0) == 0) v = std::atof(line.data() + key.size());
  if (v < 0) throw std::runtime_error("no '" + key + "' from " + cmd);
  return v;
}

// A child looks in the same data folder the benchmark prepares, so it finds the networks and
// images already made and does not generate them within its own peak.
bench_case case_named(const std::string& name) { return bench::case_named(name, CLS_PRED_BENCH_DATA_DIR); }

}  // namespace

long peak_rss_kb(const std::string& self, const std::string& case_name, const std::string& img_dir, int jobs,
                 const std::string& pred_dir) {
  const std::string cmd = fmt::format("{} --rss-child {} {} {} {}", quoted(self), case_name, quoted(img_dir), jobs,
                                      quoted(pred_dir));
  return static_cast<long>(read_figure(cmd, "VmHWM:"));
}

// The first argument picks the mode and the rest are positional; an unknown mode or too few
// arguments returns 2.
int child_main(const std::vector<std::string>& args) {
  if (args.size() >= 3 && args[0] == "--bare-child") {
    const bench_case c = case_named(args[1]);
    // One OpenCV thread, so this reproduces A1 and not A.
    cv::setNumThreads(1);
    std::printf("images/s %.3f\n", bare_loop(c, jpg_files(args[2])));
    return 0;
  }
  if (args.size() >= 3 && args[0] == "--video-child") {  // the video figure alone, by hand
    const auto f = video_against_frames(case_named("squeeze", args[1]), args[1], std::stoi(args[2]), 2);
    std::printf("%zu frames (%s): video %.1f frames/s, jpeg %.1f frames/s, ratio %.3f\n", f.frames, f.codec.c_str(),
                f.video, f.jpeg, f.video / f.jpeg);
    return 0;
  }
  if (args.size() >= 5 && args[0] == "--rate-child") {  // one library run, by hand
    std::printf("images/s %.3f\n", library_run(case_named(args[1]), args[2], std::stoi(args[3]), args[4]));
    return 0;
  }
  if (args.size() >= 7 && args[0] == "--hand-child") {  // one hand-built pipeline, by hand
    pipeline o;
    o.threads = std::stoi(args[3]);
    o.batch = std::stoi(args[4]);
    o.from_buffers = args[5] == "1";
    o.decoders = std::stoi(args[6]);
    const bench_case c = case_named(args[1]);
    std::printf("images/s %.3f (%s)\n", hand_built(c, jpg_files(args[2]), o), o.name().c_str());
    return 0;
  }
  if (args.size() >= 5 && args[0] == "--rss-child") {
    library_run(case_named(args[1]), args[2], std::stoi(args[3]), args[4]);
    // VmHWM is the highest resident memory of the process so far, so it has to be read after the
    // run.
    std::ifstream status("/proc/self/status");
    for (std::string line; std::getline(status, line);)
      if (line.rfind("VmHWM:", 0) == 0) std::printf("%s\n", line.c_str());  // "VmHWM:   123456 kB"
    return 0;
  }
  return 2;
}

}  // namespace bench
