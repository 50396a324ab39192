/*
 * Measures inference speed by starting a fresh child process for each measurement and turning the
 * rates it prints into markdown tables. The section functions write the shared input blobs to
 * disk, build a shell command per contender and thread count, and read back one "rate ... vmhwm
 * ..." line through read_run. The library's children come back into forward_child, which maps the
 * blobs, loads the networks and times the passes. Results are kept per round, so ratios compare
 * runs made close together in time, and medians are taken last. A failed child shows up as a rate
 * of 0, which the tables turn into "failed".
 */
#include "forward_bench.h"

#include <algorithm>
#include <array>
#include <atomic>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <optional>
#include <stdexcept>
#include <thread>

#include <fmt/format.h>
#include <opencv2/core/utility.hpp>
#include <opencv2/dnn.hpp>
#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>

#include "cls_pred/common/clock.h"
#include "cls_pred/native/calibration.h"
#include "cls_pred/native/model.h"
#include "cls_pred/native/threads.h"
#include "cls_pred/network/net.h"

namespace fs = std::filesystem;

namespace bench {
namespace {

constexpr int blob_count = 32;  // distinct images, cycled
// Each round adds one value per contender and thread count; with 3 rounds the median is the middle
// measurement, so one disturbed round cannot move it far.
constexpr int rounds = 3;

// Both counts are totals for the process, not per thread: in forward_child the threads share them
// through one counter.
struct sizes {
  int one, all;  // passes on one thread, on all cores
};
// Chosen by case name, with the heavier networks given fewer passes. A new case falls through to
// the last line, so a small network needs an entry here or its timing will be very short.
sizes passes(const std::string& name) {
  if (name == "tiny") return {3000, 30000};
  if (name == "squeeze") return {150, 3000};
  if (name == "mid") return {30, 900};
  return {20, 300};  // torchvision's classifiers: 0.6 to 18 GFLOP
}

// Quotes a word for the shell that popen and std::system run, so spaces and most special
// characters pass unchanged. The string itself must hold no single quote, as that would end the
// quoting early.
std::string quoted(const std::string& s) { return "'" + s + "'"; }

/// The first `blob_count` images of `c`, preprocessed as the library does, one after another.
std::string write_blobs(const bench_case& c, const std::string& data_dir) {
  // Torchvision cases with the same data_size share one file, as their preprocessing depends on
  // nothing else in the case but the image folder. Other cases have their own mean, so their file
  // goes by case name.
  const std::string path = data_dir + "/" + (c.torchvision ? fmt::format("torchvision_{}", c.data_size) : c.name) + ".blobs.f32";
  if (fs::exists(path)) return path;
  // Written under a temporary name and renamed at the end, so an interrupted run leaves no
  // half-written file that the existence check above would accept.
  std::ofstream out(path + ".part", std::ios::binary);
  const cv::Scalar mean(c.mean[0], c.mean[1], c.mean[2]);
  int written = 0;
  std::vector<std::string> files = jpg_files(c.img_dir);
  if (c.torchvision)
    for (const auto& e : fs::directory_iterator(c.img_dir))
      if (e.path().extension() == ".JPEG") files.push_back(e.path().string());
  // Directory iteration has no defined order; sorting makes the choice of the first images
  // repeatable.
  std::sort(files.begin(), files.end());
  for (const auto& f : files) {
    const cv::Mat im = cv::imread(f);
    // An unreadable image is skipped without being counted, so a later one takes its place.
    if (im.empty()) continue;
    cv::Mat piece;
    cv::Mat blob;
    if (c.torchvision) {
      // torchvision's evaluation transform: the shorter side to 256, the centre, RGB, then
      // (x / 255 - mean) / std.
      const double k = 256.0 / std::min(im.cols, im.rows);
      // A 500 x 375 image gives k = 256 / 375 = 0.683 and becomes 341 x 256. The max keeps both
      // sides at least data_size, without which the crop below could reach outside the image.
      cv::resize(im, piece, cv::Size(std::max(c.data_size, static_cast<int>(std::lround(im.cols * k))),
                                     std::max(c.data_size, static_cast<int>(std::lround(im.rows * k)))));
      // For 341 x 256 and data_size 224 the crop starts at x = (341 - 224) / 2 = 58 and y = (256 -
      // 224) / 2 = 16. The result is a view into the resized image, not a copy.
      piece = piece(cv::Rect((piece.cols - c.data_size) / 2, (piece.rows - c.data_size) / 2, c.data_size, c.data_size));
      // blobFromImage subtracts the mean before it scales, so the means are given in pixel units:
      // (x - 0.485 * 255) / 255 equals x / 255 - 0.485. With the channel swap on, they are in RGB
      // order.
      blob = cv::dnn::blobFromImage(piece, 1 / 255.0, cv::Size(), cv::Scalar(0.485 * 255, 0.456 * 255, 0.406 * 255),
                                    true, false, CV_32F);
      const double std_dev[3] = {0.229, 0.224, 0.225};
      for (int ch = 0; ch < 3; ++ch) {
        // A header over one channel of the blob without a copy, so the division below changes the
        // blob in place. blobFromImage takes one scale for all channels, hence this separate step.
        cv::Mat plane(c.data_size, c.data_size, CV_32F, blob.ptr<float>(0, ch));
        plane /= std_dev[ch];
      }
    } else {
      // Both sides are forced to data_size without keeping the aspect ratio, and the channels stay
      // in the BGR order imread gives.
      cv::resize(im, piece, cv::Size(c.data_size, c.data_size));
      blob = cv::dnn::blobFromImage(piece, 1.0, cv::Size(), mean, false, false, CV_32F);
    }
    // Raw 32-bit floats, channel after channel, with no header: a reader must know data_size to
    // find where an image starts. The 4 is the size of a float in bytes.
    out.write(reinterpret_cast<const char*>(blob.ptr<float>()), static_cast<std::streamsize>(blob.total() * 4));
    if (++written == blob_count) break;
  }
  out.close();
  fs::rename(path + ".part", path);
  return path;
}

/// The model of `c` converted to ONNX by the tool, or empty with `why` set.
std::string converted(const bench_case& c, const std::string& data_dir, std::string& why) {
  // A torchvision case already carries its .onnx path in prototxt, so nothing is converted. When
  // that path is empty, the case's own reason is handed on.
  if (c.torchvision) {
    why = c.why;
    return c.prototxt;
  }
  const std::string path = data_dir + "/" + c.name + ".onnx";
  // An earlier conversion is reused without comparing it to the model, so a changed prototxt or
  // caffemodel needs the old .onnx deleted.
  if (fs::exists(path)) return path;
  const std::string cmd = fmt::format("{} convert --def {} --net {} --out {} >/dev/null 2>{}", quoted(CLS_PRED_BENCH_TOOL),
                                      quoted(c.prototxt), quoted(c.caffemodel), quoted(path + ".part.onnx"),
                                      quoted(data_dir + "/convert.log"));
  // Both the exit status and the output file are checked, since either alone could let a broken
  // conversion through to the rename.
  if (std::system(cmd.c_str()) != 0 || !fs::exists(path + ".part.onnx")) {
    // The tool's stderr went to this log; its first line becomes the reason shown in the notes.
    std::ifstream log(data_dir + "/convert.log");
    std::getline(log, why);
    why = "`cls_pred convert` failed: " + why;
    return {};
  }
  fs::rename(path + ".part.onnx", path);
  return path;
}

// The zeros double as the failure mark: a child that crashes or prints no result line leaves them
// in place.
struct run {
  double rate = 0;
  long kb = 0;
};

// Runs a command to its first result line. Only a pipe that cannot be opened throws; a child that
// fails yields zeros, so one broken contender does not stop the whole benchmark.
run read_run(const std::string& cmd) {
  // pclose as the deleter waits for the child on every way out, so the next measurement does not
  // start while this one is still running.
  std::unique_ptr<FILE, int (*)(FILE*)> pipe(popen(cmd.c_str(), "r"), &pclose);
  if (!pipe) throw std::runtime_error("cannot run " + cmd);
  std::array<char, 256> line{};
  run r;
  while (std::fgets(line.data(), line.size(), pipe.get()))
    if (std::sscanf(line.data(), "rate %lf vmhwm %ld", &r.rate, &r.kb) == 2) break;
  return r;
}

// Takes a copy because it sorts, which leaves the caller's values in round order. An even count
// averages the middle two, so {1, 2, 4, 10} gives 3, and an empty list gives 0.
double median(std::vector<double> v) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  return v.size() % 2 ? v[v.size() / 2] : (v[v.size() / 2 - 1] + v[v.size() / 2]) / 2;
}

// Position i in each list is round i, failed rounds included as 0. The per-round ratios pair two
// contenders by that position, so a round must not be left out.
struct series {
  std::vector<double> one, all;  // images/s per round
  std::vector<long> kb_one, kb_all;
};

}  // namespace

// Splits the contender at the colon: "native:int8" becomes engine "native" and type "int8".
// Without a colon the whole string is the engine and the compute type keeps its default.
std::unique_ptr<cls_pred::net> compute_net(const bench_case& c, const std::string& contender,
                                           const std::vector<cv::Mat>& blobs) {
  const auto colon = contender.find(':');
  const std::string engine = contender.substr(0, colon);
  cls_pred::net_compute compute;
  if (colon != std::string::npos) compute.type = contender.substr(colon + 1);
  if (compute.type == "int8") {
    // Calibrated on the blobs themselves: the timing does not depend on what the scales are.
    cls_pred::net f32(c.prototxt, c.caffemodel, c.data_size, cls_pred::net_output{}, engine);
    // The float network runs over every blob while the recorder is attached. It is detached before
    // its ranges are read and before it goes out of scope, so the network is not left with a
    // dangling pointer.
    cls_pred::native::range_recorder recorder;
    f32.record_ranges(&recorder);
    for (const auto& b : blobs) f32.forward(b);
    f32.record_ranges(nullptr);
    auto scales = std::make_shared<cls_pred::native::calibration>();
    // The fingerprint, the activation ranges and the weight maxima must come from the same loaded
    // network, as together they form one calibration. native_network() is dereferenced here, so
    // int8 goes with engine native.
    scales->fingerprint = f32.native_network()->fingerprint();
    scales->ranges = recorder.ranges();
    scales->weight_max = f32.native_network()->weight_max();
    compute.calibration = scales;
  }
  // For int8 this is a second load of the model; the float network used for calibration was freed
  // at the end of the block above.
  return std::make_unique<cls_pred::net>(c.prototxt, c.caffemodel, c.data_size, cls_pred::net_output{}, engine,
                                         compute);
}

// The arguments keep the flag itself as a[0], so a plain call has 6 entries and one with "spread"
// has 7.
int forward_child(const std::vector<std::string>& a) {
  if (a.size() != 6 && !(a.size() == 7 && a[6] == "spread"))
    throw std::runtime_error("--forward-child ENGINE CASE BLOBS THREADS IMAGES [spread]");
  const std::string& engine = a[1];
  const bench_case c = case_named(a[2], CLS_PRED_BENCH_DATA_DIR);
  const int threads = std::stoi(a[4]), images = std::stoi(a[5]);
  // One thread per pass, as ORT's single-thread sessions: engine native would otherwise spread
  // a lone network's passes over every core. "spread": each pass on every core (one network).
  const bool spread = a.size() == 7;
  cv::setNumThreads(spread ? cls_pred::native::usable_cores() : 1);
  // Held in an optional because it applies only without "spread". It must live until the threads
  // are joined, since it is what keeps each pass to one thread.
  std::optional<cls_pred::native::cores_shared> one_thread_each;
  if (!spread) one_thread_each.emplace(cls_pred::native::usable_cores());
  // Opened at the end so that tellg gives the file size, from which the number of floats follows;
  // the read then starts again from the beginning.
  std::ifstream in(a[3], std::ios::binary | std::ios::ate);
  std::vector<float> data(static_cast<std::size_t>(in.tellg()) / sizeof(float));
  in.seekg(0);
  in.read(reinterpret_cast<char*>(data.data()), static_cast<std::streamsize>(data.size() * sizeof(float)));
  const int dims[] = {1, 3, c.data_size, c.data_size};
  // Floats per image: for data_size 224 that is 3 * 224 * 224 = 150528, or 602112 bytes.
  const std::size_t per = 3u * c.data_size * c.data_size;
  std::vector<cv::Mat> blobs;
  // Each Mat is a header over data, not a copy, so data must outlive the blobs and must not be
  // resized. Floats left over after the last whole image are ignored.
  for (std::size_t i = 0; i + per <= data.size(); i += per) blobs.emplace_back(4, dims, CV_32F, data.data() + i);
  std::vector<std::unique_ptr<cls_pred::net>> nets;
  nets.push_back(compute_net(c, engine, blobs));
  // The first network is loaded from the files and the others are made from it, one per thread,
  // because each thread runs passes at the same time as the rest. All of this happens before the
  // clock starts.
  for (int t = 1; t < threads; ++t) nets.push_back(nets[0]->load_again());
  // next hands out image numbers, ready counts the threads that are warmed up, and go opens the
  // start for all of them together.
  std::atomic<int> next{0}, ready{0};
  std::atomic<bool> go{false};
  std::vector<std::thread> pool;
  for (int t = 0; t < threads; ++t)
    pool.emplace_back([&, t] {
      // An untimed pass first, so that one-time set-up work in the network does not count towards
      // the rate.
      nets[t]->forward(blobs[0]);
      ++ready;
      while (!go) std::this_thread::yield();
      // Each number is taken by one thread, so a faster thread does more passes and the total is
      // exactly images. With 32 blobs, pass 33 uses blob 1 again.
      for (int i; (i = next++) < images;) nets[t]->forward(blobs[static_cast<std::size_t>(i) % blobs.size()]);
    });
  while (ready < threads) std::this_thread::yield();
  // Read before go is set; the other way round, passes could run before the clock started.
  const double start = cls_pred::clock_seconds();
  go = true;
  for (auto& t : pool) t.join();
  const double seconds = cls_pred::clock_seconds() - start;
  // VmHWM is the peak over the whole life of the process, so it includes loading and warm-up as
  // well as the timed passes. The file is read word by word, and the word after the key is the
  // value in kB.
  std::ifstream status("/proc/self/status");
  long kb = 0;
  for (std::string key; status >> key;)
    if (key == "VmHWM:") {
      status >> kb;
      break;
    }
  // read_run parses exactly this format with sscanf; the two must change together.
  std::printf("rate %f vmhwm %ld\n", images / seconds, kb);
  return 0;
}

namespace {

// The table rows of `cases`, each contender of `engines` and ORT taking turns in each round; the
// targets of native against ORT into `targets`, the missing peers into `notes`.
std::string compare(const std::vector<bench_case>& cases, const std::vector<std::string>& engines,
                    const std::string& self, const std::string& data_dir, int cores,
                    double (*tool_rate)(const bench_case& c, int cores), std::vector<std::string>& targets,
                    std::vector<std::string>& notes) {
  const std::string ort_name = "ONNX Runtime";
  auto target = [&](const std::string& what, double v, const std::string& want, bool ok) {
    targets.push_back(fmt::format("| {} | {:.2f} | {} | {} |", what, v, want, ok ? "met" : "NOT MET"));
  };
  // The baseline is handled like any other contender and so gets a table row of its own, the first
  // of each case.
  std::vector<std::string> contenders{ort_name};
  contenders.insert(contenders.end(), engines.begin(), engines.end());
  std::string md;
  for (const auto& c : cases) {
    // Such a case has no model file to run for any contender, so it becomes a note instead of a
    // row of failures.
    if (c.torchvision && c.prototxt.empty()) {
      notes.push_back(fmt::format("{}: not run ({})", c.name, c.why));
      continue;
    }
    const std::string blobs = write_blobs(c, data_dir);
    std::string why;
    const std::string model = converted(c, data_dir, why);
    // The baseline needs both a converted model and a working node. If either is lacking, its row
    // is left out and the ratio columns show "n/a", while the library's engines still run.
    const bool have_ort = !model.empty() && std::system("node --version >/dev/null 2>&1") == 0;
    if (model.empty()) notes.push_back(fmt::format("{}: no {} ({})", c.name, ort_name, why));
    const sizes n = passes(c.name);
    std::map<std::string, series> s;
    // Rounds are the outer loop, so a slow spell of the machine falls on all contenders of a round
    // and largely cancels out in the ratios.
    for (int r = 0; r < rounds; ++r) {
      std::fprintf(stderr, "%s: forward passes, round %d of %d\n", c.name.c_str(), r + 1, rounds);
      for (const std::string& who : contenders) {
        if (who == ort_name && !have_ort) continue;
        for (int threads : {1, cores}) {
          const int images = threads == 1 ? n.one : n.all;
          const std::string cmd =
              who == ort_name
                  ? fmt::format("node {} {} {} 3 {} {} {} {}", quoted(CLS_PRED_BENCH_SOURCE_DIR "/peer_ort.js"),
                                quoted(model), quoted(blobs), c.data_size, c.data_size, threads, images)
                  : fmt::format("{} --forward-child {} {} {} {} {}", quoted(self), who, c.name, quoted(blobs),
                                threads, images);
          // Stored even when the child failed and the rate is 0, which keeps the lists of all
          // contenders aligned by round.
          const run got = read_run(cmd + " 2>/dev/null");
          auto& x = s[who];
          (threads == 1 ? x.one : x.all).push_back(got.rate);
          (threads == 1 ? x.kb_one : x.kb_all).push_back(got.kb);
        }
      }
    }
    for (const std::string& who : contenders) {
      // count comes first because s[who] would create an empty series for a contender that was not
      // run.
      if (!s.count(who) || s[who].one.empty()) continue;
      const series& x = s[who];
      // Divides round by round, then takes the median. Rates {90, 100, 80} against {100, 80, 100}
      // give 0.9, 1.25 and 0.8, so 0.9. Rounds in which the other side failed are dropped to avoid
      // dividing by zero.
      auto ratios = [&](const std::vector<double>& mine, const std::vector<double>& theirs) {
        std::vector<double> r;
        for (std::size_t i = 0; i < mine.size() && i < theirs.size(); ++i)
          if (theirs[i] > 0) r.push_back(mine[i] / theirs[i]);
        return median(r);
      };
      const double r1 = have_ort ? ratios(x.one, s[ort_name].one) : 0, ra = have_ort ? ratios(x.all, s[ort_name].all) : 0;
      const auto [lo1, hi1] = std::minmax_element(x.one.begin(), x.one.end());
      const auto [loa, hia] = std::minmax_element(x.all.begin(), x.all.end());
      const double kb_all = median(std::vector<double>(x.kb_all.begin(), x.kb_all.end()));
      const double kb_one = median(std::vector<double>(x.kb_one.begin(), x.kb_one.end()));
      // The first network's cost is in both peaks and cancels out. With 4 cores, 409600 kB against
      // 102400 kB gives 307200 / 1024 / 3 = 100 MB per extra worker.
      const double per_worker = cores > 1 ? (kb_all - kb_one) / 1024 / (cores - 1) : 0;
      // One failed round is enough to mark the row as failed, which also keeps 1000 / rate away
      // from zero. The fastest rate is the shortest time, so the range in milliseconds starts with
      // the highest rate: 50 images/s is 20 ms.
      const bool good = *lo1 > 0 && *loa > 0;
      md += fmt::format("| {} | {} | {} | {} | {} | {} | {:.0f} | {:.1f} |\n", c.name, who,
                        good ? fmt::format("{:.2f} [{:.2f}–{:.2f}]", 1000 / median(x.one), 1000 / *hi1, 1000 / *lo1)
                             : "failed",
                        good ? fmt::format("{:.0f} [{:.0f}–{:.0f}]", median(x.all), *loa, *hia) : "failed",
                        have_ort ? fmt::format("{:.2f}", r1) : "n/a", have_ort ? fmt::format("{:.2f}", ra) : "n/a",
                        kb_all / 1024, per_worker);
      if (who == "native" && have_ort && c.name != "tiny") {
        target(fmt::format("native / ORT, 1 thread, {}", c.name), r1, ">= 1", r1 >= 1);
        target(fmt::format("native / ORT, {} threads, {}", cores, c.name), ra, ">= 1", ra >= 1);
      }
      if (who == "native" && c.name == "squeeze")
        target(fmt::format("native peak RSS MB, {} threads, squeeze", cores), kb_all / 1024, "<= 200",
               kb_all / 1024 <= 200);
      // Starts a further whole run of the tool after the rounds are over, so this ratio is not
      // interleaved like the others. A null tool_rate leaves it out.
      if (who == "native" && c.name == "squeeze" && have_ort && tool_rate) {
        const double whole = tool_rate(c, cores) / median(s[ort_name].all);
        target(fmt::format("the tool's whole run (native, {} jobs) / ORT forward only, squeeze", cores), whole,
               ">= 0.9", whole >= 0.9);
      }
    }
  }
  return md;
}

// The eight columns must match the row format in compare.
std::string table_head(int cores) {
  return fmt::format("| case | contender | ms per image, 1 thread | images/s, {} threads | ratio to ORT, 1 thread | "
                     "ratio to ORT, {} threads | peak RSS MB, {} threads | MB per extra worker |\n"
                     "|---|---|---|---|---|---|---|---|\n",
                     cores, cores, cores);
}

// Notes come first as paragraphs of their own, then the table. The targets arrive as finished rows
// with the four cells of this header.
std::string targets_table(const std::vector<std::string>& notes, const std::vector<std::string>& targets) {
  std::string md;
  for (const auto& n : notes) md += "\n" + n + "\n";
  md += "\n| figure | value | target | |\n|---|---|---|---|\n";
  for (const auto& t : targets) md += t + "\n";
  return md;
}

}  // namespace

std::string forward_section(const std::vector<bench_case>& cases, const std::string& self, const std::string& data_dir,
                            int cores, double (*tool_rate)(const bench_case& c, int cores)) {
  std::string md = fmt::format(
      "\n## Forward passes: the engines and ONNX Runtime\n\n"
      "Forward passes alone over the same {} preprocessed images of each case (cycled), each contender in a process "
      "of its own: the library's network (`cls_pred::net`) with each engine, one network per thread and OpenCV at "
      "one thread, and ONNX Runtime (npm onnxruntime-node, `bench/peer_ort.js`) on the model `cls_pred convert` "
      "writes, in worker threads with one single-thread session each. One thread: milliseconds per image; {} "
      "threads: images per second; {} interleaved rounds, median [range]; ratios to ONNX Runtime taken in each "
      "round, then their median. Peak RSS of the {}-thread process; per extra worker: (peak with {} threads - peak "
      "with one) / {}.\n\n",
      blob_count, cores, rounds, cores, cores, cores - 1);
  std::vector<std::string> targets, notes;
  // compare fills targets and notes as it runs, so targets_table can be called only after this
  // statement.
  md += table_head(cores) + compare(cases, {"caffe", "onnx", "native"}, self, data_dir, cores, tool_rate, targets, notes);
  return md + targets_table(notes, targets);
}

std::string spread_section(const std::vector<bench_case>& cases, const std::string& self, const std::string& data_dir,
                           int cores) {
  std::string md = fmt::format(
      "\n## One image at a time on every core\n\n"
      "One network, one image after another (a sequential run, a host's `pred_img`), each pass spread over the {} "
      "cores: engines caffe (OpenCV's threads) and native (oneDNN's OpenMP threads), and ONNX Runtime as one session "
      "with {} intra-op threads, over the blobs above; {} interleaved rounds, median milliseconds per image.\n\n"
      "| case | caffe | native | ONNX Runtime | native / ORT (time) |\n|---|---|---|---|---|\n",
      cores, cores, rounds);
  std::vector<std::string> targets;
  for (const auto& c : cases) {
    if (c.name == "tiny") continue;
    std::string why;
    const std::string model = converted(c, data_dir, why);
    const std::string blobs = write_blobs(c, data_dir);
    // Twice the one-thread count, since each pass is spread over the cores and finishes sooner: 2
    // * 150 = 300 for squeeze.
    const int images = passes(c.name).one * 2;
    std::map<std::string, std::vector<double>> ms;
    std::vector<double> ratio;
    for (int r = 0; r < rounds; ++r) {
      std::fprintf(stderr, "%s: one image on every core, round %d of %d\n", c.name.c_str(), r + 1, rounds);
      std::map<std::string, double> now;
      for (const std::string who : {"caffe", "native"})
        now[who] = read_run(fmt::format("{} --forward-child {} {} {} 1 {} spread 2>/dev/null", quoted(self), who,
                                        c.name, quoted(blobs), images)).rate;
      if (!model.empty())
        now["ort"] = read_run(fmt::format("node {} {} {} 3 {} {} 1 {} {} 2>/dev/null",
                                          quoted(CLS_PRED_BENCH_SOURCE_DIR "/peer_ort.js"), quoted(model), quoted(blobs),
                                          c.data_size, c.data_size, images, cores)).rate;
      // Failed runs are left out here, so the median covers the rounds that worked, unlike
      // compare, where one failure marks the whole row.
      for (const auto& [who, rate] : now)
        if (rate > 0) ms[who].push_back(1000 / rate);
      // Rates are turned upside down to give a ratio of times: 50 images/s for ORT and 80 for
      // native is 20 ms against 12.5 ms, and 50 / 80 = 0.63. Below 1 means native is faster.
      if (now["ort"] > 0 && now["native"] > 0) ratio.push_back(now["ort"] / now["native"]);
    }
    const auto cell = [&](const std::string& who) {
      return ms[who].empty() ? std::string("failed") : fmt::format("{:.2f}", median(ms[who]));
    };
    const double q = median(ratio);
    md += fmt::format("| {} | {} | {} | {} | {} |\n", c.name, cell("caffe"), cell("native"), cell("ort"),
                      ratio.empty() ? std::string("-") : fmt::format("{:.2f}", q));
    if (c.name == "squeeze" && !ratio.empty())
      targets.push_back(fmt::format("| native / ORT, one image on {} cores, squeeze (time) | {:.2f} | <= 1 | {} |", cores,
                                    q, q <= 1 ? "met" : "NOT MET"));
  }
  return md + targets_table({}, targets);
}

std::string torchvision_section(const std::vector<std::string>& models, const std::string& self,
                                const std::string& data_dir, int cores) {
  std::vector<bench_case> cases;
  // A model without its export still becomes a case; compare then lists it in the notes.
  for (const auto& m : models) cases.push_back(torchvision_case(m, data_dir));
  std::string md = fmt::format(
      "\n## Forward passes: torchvision's classifiers\n\n"
      "torchvision 0.14's classifiers at 224 x 224, exported by PyTorch 1.13 (`torch.onnx.export`, opset 13, "
      "`tools/torchvision_export.py`) with trained-like random weights, the same .onnx file given to each "
      "contender; {} photos preprocessed as torchvision does (shorter side 256, centre crop, "
      "(x / 255 - mean) / std in RGB), cycled. Measured as above: engines onnx and native against ONNX Runtime, "
      "{} interleaved rounds; a contender that cannot load a model shows \"failed\".\n\n",
      blob_count, rounds);
  std::vector<std::string> targets, notes;
  // No tool_rate is given, and the case names that carry memory or whole-run targets do not come
  // from this list, so the targets are the speed ratios to ORT.
  md += table_head(cores) + compare(cases, {"onnx", "native"}, self, data_dir, cores, nullptr, targets, notes);
  return md + targets_table(notes, targets);
}

}  // namespace bench

namespace bench {

// Takes cases by value because the torchvision models are appended to it.
std::string precision_section(std::vector<bench_case> cases, const std::string& self,
                              const std::string& data_dir, int cores) {
  // The names are passed on to compute_net after "native:". float32 must stay in the list, as it
  // is the divisor of every speed-up.
  const std::vector<std::string> types{"float32", "bfloat16", "int8"};
  for (const auto& m : precision_torchvision_models()) cases.push_back(torchvision_case(m, data_dir));
  std::string md = fmt::format(
      "\n## Engine native in bfloat16 and int8\n\n"
      "Forward passes alone over the same {} preprocessed images (cycled), engine native in each compute type "
      "(`cls_pred::net` with `net_compute`; int8 calibrated on those images), each in a process of its own, one "
      "network per thread; torchvision's classifiers are the exports of the torchvision section, their images "
      "preprocessed as torchvision does. One thread: milliseconds per image; {} threads: images per second; {} "
      "interleaved rounds, median [range]; the ratios to float32 taken in each round, then their median.\n\n"
      "| case | compute type | ms per image, 1 thread | images/s, {} threads | speed-up, 1 thread | speed-up, {} "
      "threads |\n|---|---|---|---|---|---|\n",
      blob_count, cores, rounds, cores, cores);
  std::vector<std::string> targets, notes;
  for (const auto& c : cases) {
    if (c.name == "tiny") continue;  // CIFAR-10 quick: too small a network for the kernels to matter
    if (c.torchvision && c.prototxt.empty()) {
      notes.push_back(fmt::format("{}: not run ({})", c.name, c.why));
      continue;
    }
    const std::string blobs = write_blobs(c, data_dir);
    const sizes n = passes(c.name);
    std::map<std::string, series> s;
    for (int r = 0; r < rounds; ++r) {
      std::fprintf(stderr, "%s: compute types, round %d of %d\n", c.name.c_str(), r + 1, rounds);
      for (const std::string& t : types)
        for (int threads : {1, cores}) {
          const int images = threads == 1 ? n.one : n.all;
          // Each child loads its network anew, and an int8 child also calibrates itself on the
          // blobs, all before its clock starts. The peak memory it reports is not used in this
          // section.
          const run got = read_run(fmt::format("{} --forward-child native:{} {} {} {} {} 2>/dev/null", quoted(self), t,
                                               c.name, quoted(blobs), threads, images));
          (threads == 1 ? s[t].one : s[t].all).push_back(got.rate);
        }
    }
    auto ratio = [](const std::vector<double>& mine, const std::vector<double>& base) {
      std::vector<double> r;
      for (std::size_t i = 0; i < mine.size() && i < base.size(); ++i)
        if (base[i] > 0) r.push_back(mine[i] / base[i]);
      return median(r);
    };
    for (const std::string& t : types) {
      const series& x = s[t];
      const auto [lo1, hi1] = std::minmax_element(x.one.begin(), x.one.end());
      const auto [loa, hia] = std::minmax_element(x.all.begin(), x.all.end());
      const bool good = *lo1 > 0 && *loa > 0;
      // The float32 row is divided by itself and so shows 1.00 unless its runs failed.
      const double r1 = ratio(x.one, s["float32"].one), ra = ratio(x.all, s["float32"].all);
      md += fmt::format("| {} | {} | {} | {} | {:.2f} | {:.2f} |\n", c.name, t,
                        good ? fmt::format("{:.2f} [{:.2f}–{:.2f}]", 1000 / median(x.one), 1000 / *hi1, 1000 / *lo1)
                             : "failed",
                        good ? fmt::format("{:.0f} [{:.0f}–{:.0f}]", median(x.all), *loa, *hia) : "failed", r1, ra);
      if (t == "float32") continue;
      // The wanted speed-up over float32 depends on the type alone and holds for both thread
      // counts: an int8 ratio of 2.4 misses its target, while the same ratio meets the one for
      // bfloat16.
      const double want = t == "bfloat16" ? 1.5 : 2.5;
      for (const auto& [threads, v] : {std::pair{1, r1}, std::pair{cores, ra}})
        targets.push_back(fmt::format("| {} / float32, {} thread{}, {} | {:.2f} | >= {} | {} |", t, threads,
                                      threads == 1 ? "" : "s", c.name, v, want, v >= want ? "met" : "NOT MET"));
    }
  }
  return md + targets_table(notes, targets);
}

}  // namespace bench
