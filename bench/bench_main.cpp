// cls_pred_bench: the library against the bare engine (A), itself one image at a time (B), a
// Python peer (C) and its parallel run (D), side by side on two cases; peak memory for 100 and
// 5000 images. Prints one table and writes bench/RESULTS.md.
#include <sys/utsname.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <map>
#include <thread>

#include <fmt/format.h>
#include <opencv2/core/utility.hpp>
#include <opencv2/core/utils/logger.hpp>

#include "bench_data.h"
#include "bench_runs.h"
#include "cls_pred/batch/parallel_run.h"

namespace fs = std::filesystem;

namespace {

struct figures {
  std::map<std::string, double> rate;  // contender -> best images/s over the rounds
  void keep(const std::string& who, double r) { rate[who] = std::max(rate[who], r); }
};

std::string pass(bool ok) { return ok ? "met" : "NOT MET"; }

void warm_page_cache(const std::vector<std::string>& files) {
  std::vector<char> buf(1 << 16);
  for (const auto& f : files) {
    std::ifstream in(f, std::ios::binary);
    while (in.read(buf.data(), buf.size())) {
    }
  }
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<std::string> args(argv + 1, argv + argc);
  if (!args.empty() && args[0].rfind("--", 0) == 0 && args[0].find("-child") != std::string::npos)
    return bench::child_main(args);
  cv::utils::logging::setLogLevel(cv::utils::logging::LOG_LEVEL_ERROR);

  const std::string self = fs::canonical("/proc/self/exe").string();
  const std::string data_dir = CLS_PRED_BENCH_DATA_DIR;
  const std::string pred_dir = data_dir + "/pred";
  fs::create_directories(data_dir);
  const int cores = cls_pred::usable_cores();
  const unsigned online = std::thread::hardware_concurrency();
  const int default_threads = cv::getNumThreads();
  std::vector<int> workers{1, 2, 4};
  if (std::find(workers.begin(), workers.end(), cores) == workers.end()) workers.push_back(cores);

  std::cerr << "preparing the cases (networks, images) in " << data_dir << "\n";
  std::vector<bench::bench_case> cases{bench::tiny_case(data_dir), bench::mid_case(data_dir)};
  std::map<std::string, figures> results;
  std::map<std::string, double> gflop;
  std::map<int, double> machine;  // W independent one-thread bare loops, summed
  for (const auto& c : cases) {
    const auto files = bench::jpg_files(c.img_dir);
    warm_page_cache(files);
    gflop[c.name] = bench::forward_gflop(c);
    figures& f = results[c.name];
    // A, B and C take turns over blocks of the same images, so that a burst of load on the
    // machine hits them alike; each figure covers all the images.
    std::map<std::string, double> seconds;
    const auto blocks = bench::block_folders(c, 20, data_dir);
    for (std::size_t b = 0; b < blocks.size(); ++b) {
      std::cerr << c.name << ": A, B, C over block " << b + 1 << " of " << blocks.size() << "\n";
      const auto block_files = bench::jpg_files(blocks[b]);
      const double n = static_cast<double>(block_files.size());
      seconds["A"] += n / bench::bare_loop(c, block_files);
      seconds["B"] += n / bench::library_run(c, blocks[b], 0, pred_dir);
      seconds["C"] += n / bench::python_peer(c, blocks[b]);
    }
    for (const auto& [who, s] : seconds) f.keep(who, static_cast<double>(files.size()) / s);
    const int rounds = c.name == "tiny" ? 3 : 2;
    for (int r = 0; r < rounds; ++r) {
      // A1, the reference of the D's, runs as they do: over all the images at once.
      if (c.name == "tiny" || r == 0) {
        std::cerr << c.name << ": A1 over " << files.size() << " images, round " << r + 1 << "\n";
        cv::setNumThreads(1);
        f.keep("A1", bench::bare_loop(c, files));
        cv::setNumThreads(default_threads);
      }
      for (int w : workers) {
        std::cerr << c.name << ": D" << w << " over " << files.size() << " images, round " << r + 1 << "\n";
        f.keep(fmt::format("D{}", w), bench::library_run(c, c.img_dir, w, pred_dir));
      }
    }
    if (c.name == "tiny")
      for (int r = 0; r < 3; ++r)
        for (int w : workers) {
          std::cerr << "tiny: " << w << " independent bare loops, round " << r + 1 << "\n";
          machine[w] = std::max(machine[w], bench::independent_bare_loops(self, c.name, c.img_dir, w));
        }
  }

  std::cerr << "peak memory runs\n";
  struct rss_row {
    std::string what;
    long kb100, kb5000;
  };
  std::vector<rss_row> rss;
  for (const auto& c : cases) {
    const std::string d100 = bench::folder_of(c, 100, data_dir), d5000 = bench::folder_of(c, 5000, data_dir);
    for (int jobs : {0, cores}) {
      if (c.name == "mid" && jobs == 0) continue;  // 5000 mid-size images one at a time take minutes
      const std::string what = fmt::format("{}, {}", c.name, jobs ? fmt::format("D{}", jobs) : std::string("B"));
      rss.push_back({what, bench::peak_rss_kb(self, c.name, d100, jobs, pred_dir),
                     bench::peak_rss_kb(self, c.name, d5000, jobs, pred_dir)});
    }
  }
  fs::remove_all(pred_dir);

  // The table and the targets.
  const std::time_t now = std::time(nullptr);
  char date[64];
  std::strftime(date, sizeof date, "%Y-%m-%d %H:%M UTC", std::gmtime(&now));
  utsname u{};
  uname(&u);
  std::string md;
  md += "# Benchmark results\n\n";
  md += fmt::format("Run of `make bench` on {}: {} cores usable by the process (affinity), {} online; OpenCV {} "
                    "with {} threads by default; {} {}.\n\n",
                    date, cores, online, CV_VERSION, default_threads, u.sysname, u.release);
  md += "Images per second, each contender over the same images in the same run. ";
  md += "Each of A, B and C runs over 20 blocks of 100 images in turn (A, B, C on block 1, then on block 2, "
        "...), its figure the total over all 2000. A1 and DW run over all 2000 at once, in rounds (A1, then D1, "
        "D2, ...), the best of 3 rounds (tiny) or 2 (mid-size; A1 in the first only). EW is what the machine "
        "itself gives: W independent processes of A1 at the same time, their images per second summed (best of 3).\n\n";
  md += "- A: bare C++ loop (imread, resize, preprocessing, forward), OpenCV's default threads; A1: the same with "
        "OpenCV limited to one thread\n- B: `pred_file`, default settings, reports written, logging at info into "
        "a null sink\n- C: Python 3 loop with `cv2.dnn` (bench/peer_cv2.py)\n- DW: the parallel run with W "
        "workers (`set_arg(\"jobs\", W)`)\n\n";
  std::string header = "| case | GFLOP | images | A | A1 | B | C |", rule = "|---|---|---|---|---|---|---|";
  for (int w : workers) {
    header += fmt::format(" D{} |", w);
    rule += "---|";
  }
  md += header + "\n" + rule + "\n";
  for (const auto& c : cases) {
    auto& r = results[c.name].rate;
    std::string row = fmt::format("| {} | {:.3f} | {} | {:.0f} | {:.0f} | {:.0f} | {:.0f} |", c.name, gflop[c.name],
                                  bench::jpg_files(c.img_dir).size(), r["A"], r["A1"], r["B"], r["C"]);
    for (int w : workers) row += fmt::format(" {:.0f} |", r[fmt::format("D{}", w)]);
    md += row + "\n";
  }

  md += "\nThe machine, tiny case: W independent one-thread bare loops at once (EW), against W x A1:\n\n"
        "| W | EW | EW / (W x A1) |\n|---|---|---|\n";
  for (const auto& [w, rate] : machine)
    md += fmt::format("| {} | {:.0f} | {:.3f} |\n", w, rate, rate / (w * results["tiny"].rate["A1"]));

  auto& tiny = results["tiny"].rate;
  auto& mid = results["mid"].rate;
  const std::string all = fmt::format("D{}", cores);
  md += "\n## Ratios and targets\n\n| figure | ratio | target | |\n|---|---|---|---|\n";
  const auto target = [&](const std::string& what, double ratio, const std::string& goal, bool ok) {
    md += fmt::format("| {} | {:.3f} | {} | {} |\n", what, ratio, goal, pass(ok));
  };
  for (const auto& c : cases) {
    auto& r = results[c.name].rate;
    target(fmt::format("B / A, {}", c.name), r["B"] / r["A"], ">= 0.95", r["B"] / r["A"] >= 0.95);
  }
  for (const auto& c : cases) {
    auto& r = results[c.name].rate;
    md += fmt::format("| C / A, {} | {:.3f} | (for reference) | |\n", c.name, r["C"] / r["A"]);
  }
  for (int w : workers) {
    const double ratio = tiny[fmt::format("D{}", w)] / (w * tiny["A1"]);
    if (w <= cores) {
      target(fmt::format("D{} / ({} x A1), tiny", w, w), ratio, ">= 0.7", ratio >= 0.7);
      md += fmt::format("| D{} / E{}, tiny | {:.3f} | (against what the machine gives) | |\n", w, w,
                        tiny[fmt::format("D{}", w)] / machine[w]);
    }
  }
  const double d_over_c = tiny[all] / tiny["C"];
  if (cores >= 8)
    target(fmt::format("{} / C, tiny", all), d_over_c, ">= 4 (8 or more cores)", d_over_c >= 4);
  else
    md += fmt::format("| {} / C, tiny | {:.3f} | >= 4 on 8 or more cores | not applicable ({} cores) |\n", all,
                      d_over_c, cores);
  const double mid_gain = mid[all] / mid["B"];
  if (cores >= 4)
    target(fmt::format("{} / B, mid", all), mid_gain, ">= 1.5 (4 or more cores)", mid_gain >= 1.5);
  for (int w : workers)
    if (w != cores)
      md += fmt::format("| D{} / B, mid | {:.3f} | (for reference) | |\n", w, mid[fmt::format("D{}", w)] / mid["B"]);

  md += "\n## Peak memory (RSS of a child process)\n\n| run | 100 images | 5000 images | growth | target |\n"
        "|---|---|---|---|---|\n";
  for (const auto& r : rss) {
    const double growth = (r.kb5000 - r.kb100) / 1024.0;
    md += fmt::format("| {} | {:.1f} MB | {:.1f} MB | {:+.1f} MB | {} (within 20 MB) |\n", r.what, r.kb100 / 1024.0,
                      r.kb5000 / 1024.0, growth, pass(growth <= 20.0));
  }

  std::cout << md;
  const std::string results_file = std::string(CLS_PRED_BENCH_SOURCE_DIR) + "/RESULTS.md";
  std::string notes;
  {
    // Hand-written notes below the marker survive a new run.
    std::ifstream old(results_file);
    std::string text((std::istreambuf_iterator<char>(old)), std::istreambuf_iterator<char>());
    const auto at = text.find("\n## Notes");
    if (at != std::string::npos) notes = text.substr(at);
  }
  std::ofstream(results_file) << md << notes;
  std::cerr << "written " << results_file << "\n";
  return 0;
}
