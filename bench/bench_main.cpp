// cls_pred_bench: the library against the bare engine (A), itself one image at a time (B), a
// Python peer (C), its parallel run (D) and the best hand-built pipeline (L), side by side on
// three cases; peak memory. Prints one table and writes bench/RESULTS.md.
#include <sys/utsname.h>
#include <unistd.h>

#include <algorithm>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <map>
#include <thread>

#include <fmt/format.h>
#include <fmt/ranges.h>
#include <opencv2/core/utility.hpp>
#include <opencv2/core/utils/logger.hpp>

#include "bench_data.h"
#include "bench_runs.h"
#include "forward_bench.h"
#include "cls_pred/batch/parallel_run.h"
#include "cls_pred/common/clock.h"
#include "hand_built.h"
#include "photo_bench.h"
#include "results_file.h"
#include "video_bench.h"

namespace fs = std::filesystem;

namespace {

/// How much of each case the benchmark runs, to stay within a few minutes.
struct plan {
  int blocks;              // A, B and C take turns over this many blocks ...
  std::size_t block_images;  // ... of these first images
  std::size_t round_images;  // L and D-all cores over the first images ...
  int rounds;                // ... best of
  std::size_t slow_images;   // A1 and the D's of fewer workers than cores, on the first images
  std::vector<int> workers;  // D's besides all cores
  std::vector<int> batches;  // L's batch sizes tried
};

// A new entry starts at 0, so the first positive rate is kept and later ones only replace it when
// higher.
struct figures {
  std::map<std::string, double> rate;  // contender -> best images/s over the rounds
  void keep(const std::string& who, double r) { rate[who] = std::max(rate[who], r); }
};

std::string pass(bool ok) { return ok ? "met" : "NOT MET"; }

// Reads each file in 64 KB pieces and discards them, so that the first contender does not pay for
// disk reads the later ones are spared. Reading through a link warms its target, which also serves
// the other folders that link to the same images.
void warm_page_cache(const std::vector<std::string>& files) {
  std::vector<char> buf(1 << 16);
  for (const auto& f : files) {
    std::ifstream in(f, std::ios::binary);
    while (in.read(buf.data(), buf.size())) {
    }
  }
}

/// The first `count` images of `c` as a folder of their own.
std::string first_images(const bench::bench_case& c, std::size_t count, const std::string& data_dir) {
  return bench::block_folders(c, 1, count, data_dir).front();
}

}  // namespace

// Child modes return first, then the cases are prepared, then a section flag may run its part
// alone and return. The full run measures the contenders, engines, sections and memory before it
// builds the report in md; the video and photo parts are measured while the report is being
// written. A first argument that matches no flag leads to the full run.
int main(int argc, char** argv) {
  std::vector<std::string> args(argv + 1, argv + argc);
  // Tested before the general pattern below, which would also match this flag and send it to
  // child_main.
  if (!args.empty() && args[0] == "--forward-child") return bench::forward_child(args);
  if (!args.empty() && args[0].rfind("--", 0) == 0 && args[0].find("-child") != std::string::npos)
    return bench::child_main(args);
  cv::utils::logging::setLogLevel(cv::utils::logging::LOG_LEVEL_ERROR);
  const double bench_start = cls_pred::clock_seconds();

  // The path of the running program, handed to the sections and the memory runs that start it
  // again as a child process.
  const std::string self = fs::canonical("/proc/self/exe").string();
  const std::string data_dir = CLS_PRED_BENCH_DATA_DIR;
  const std::string pred_dir = data_dir + "/pred";
  fs::create_directories(data_dir);
  const int cores = cls_pred::usable_cores();
  const unsigned online = std::thread::hardware_concurrency();
  // Taken before anything here changes OpenCV's thread count, so that it can be restored after the
  // A1 runs.
  const int default_threads = cv::getNumThreads();
  // This name is both the key of the all-cores results and their label in the tables.
  const std::string all = fmt::format("D{}", cores);

  std::cerr << "preparing the cases (networks, images) in " << data_dir << "\n";
  // The order matters: the photo and video parts take cases[1] as the squeeze case.
  std::vector<bench::bench_case> cases{bench::tiny_case(data_dir), bench::squeeze_case(data_dir),
                                       bench::mid_case(data_dir)};
  if (!args.empty() && args[0] == "--photos-only") {
    // The section alone, put in place of the one RESULTS.md holds (or before its notes).
    const std::string section = bench::photo_section(cases[1], data_dir, cores, 2);
    std::cout << section;
    bench::put_section(section);
    return 0;
  }
  if (!args.empty() && args[0] == "--torchvision-only") {
    // The model names after the flag; with none, the whole list is run.
    const std::vector<std::string> chosen(args.begin() + 1, args.end());
    const std::string section =
        bench::torchvision_section(chosen.empty() ? bench::torchvision_models() : chosen, self, data_dir, cores);
    std::cout << section;
    if (chosen.empty()) bench::put_section(section);  // a few models' table would replace the whole one
    return 0;
  }
  if (!args.empty() && args[0] == "--forward-only") {
    const std::string section = bench::forward_section(cases, self, data_dir, cores, nullptr);
    std::cout << section;
    bench::put_section(section);
    return 0;
  }
  if (!args.empty() && args[0] == "--spread-only") {
    const std::string section = bench::spread_section(cases, self, data_dir, cores);
    std::cout << section;
    bench::put_section(section);
    return 0;
  }
  if (!args.empty() && args[0] == "--precision-only") {
    const std::string section = bench::precision_section(cases, self, data_dir, cores);
    std::cout << section;
    bench::put_section(section);
    return 0;
  }
  // Values follow the field order of plan. For tiny: 10 blocks over 10000 images, so 1000 per
  // block; L and all cores over 10000 images in 3 rounds; the slow runs over 1000 images; 1 and 4
  // workers; batches of 1 and 16.
  const std::map<std::string, plan> plans{
      {"tiny", {10, 10000, 10000, 3, 1000, {1, 4}, {1, 16}}},
      {"squeeze", {5, 500, 1000, 2, 200, {1, 4}, {1}}},
      {"mid", {5, 500, 1000, 2, 200, {1, 4}, {1}}},
  };
  std::map<std::string, figures> results;
  std::map<std::string, std::map<std::string, double>> variants;  // case -> L variant -> best images/s
  std::map<std::string, std::string> best_variant;
  std::map<std::string, double> gflop;
  std::map<std::string, std::size_t> image_count;
  for (const auto& c : cases) {
    // at() throws for a case without a plan, so a new case needs an entry above under the same
    // name.
    const plan& pl = plans.at(c.name);
    const std::string round_dir = first_images(c, pl.round_images, data_dir);
    const auto files = bench::jpg_files(round_dir);
    // The number of files really found, which may be below round_images.
    image_count[c.name] = files.size();
    warm_page_cache(bench::jpg_files(c.img_dir));
    gflop[c.name] = bench::forward_gflop(c);
    figures& f = results[c.name];
    // A, B and C take turns over blocks of the same images, so that a burst of load on the
    // machine hits them alike; each figure covers all the block images.
    std::map<std::string, double> seconds;
    const auto blocks = bench::block_folders(c, pl.blocks, pl.block_images, data_dir);
    std::size_t block_total = 0;
    for (std::size_t b = 0; b < blocks.size(); ++b) {
      std::cerr << c.name << ": A, B, C over block " << b + 1 << " of " << blocks.size() << "\n";
      const auto block_files = bench::jpg_files(blocks[b]);
      const double n = static_cast<double>(block_files.size());
      block_total += block_files.size();
      // The runs return images per second, so n divided by the rate gives back the seconds of the
      // block. The 0 in the library run means one image at a time.
      seconds["A"] += n / bench::bare_loop(c, block_files);
      seconds["B"] += n / bench::library_run(c, blocks[b], 0, pred_dir);
      seconds["C"] += n / bench::python_peer(c, blocks[b]);
    }
    // Dividing all images by all seconds weights the blocks by time: two blocks of 1000 images at
    // 500 and 1000 images/s take 2 + 1 s and give 667 images/s, not the mean of 750.
    for (const auto& [who, s] : seconds) f.keep(who, static_cast<double>(block_total) / s);

    // L's variants and the parallel run with all cores take turns, round by round, over all
    // the images; A1 and fewer workers over the first images.
    std::vector<bench::pipeline> tried;
    // Buffers are tried with batch 1 only. Batches 1 and 16 thus give three variants (1 from
    // files, 1 from buffers, 16 from files), and batch 1 alone gives two.
    for (int batch : pl.batches)
      for (bool buffers : {false, true})
        if (batch == 1 || !buffers) tried.push_back({cores, batch, buffers, 0});
    const std::string slow_dir = first_images(c, pl.slow_images, data_dir);
    const auto slow_files = bench::jpg_files(slow_dir);
    for (int r = 0; r < pl.rounds; ++r) {
      std::cerr << c.name << ": L and " << all << " over " << files.size() << " images, round " << r + 1 << "\n";
      for (const auto& o : tried) {
        const double rate = bench::hand_built(c, files, o);
        // The reference points into the map, where a new entry starts at 0, so the line below
        // stores the best rate directly.
        double& best = variants[c.name][o.name()];
        best = std::max(best, rate);
        if (!o.from_buffers && o.batch == 1) f.keep("L files", rate);
        // Runs once after each variant, not once per round, so on tiny the all-cores figure is the
        // best of 3 rounds of 3 runs.
        f.keep(all, bench::library_run(c, round_dir, cores, pred_dir));
      }
      if (r > 0 && c.name != "tiny") continue;  // the slow ones once on the big networks
      std::cerr << c.name << ": A1 and D" << fmt::format("{}", fmt::join(pl.workers, ", D")) << " over "
                << slow_files.size() << " images, round " << r + 1 << "\n";
      // The limit is global to the process, so it is lifted straight after A1, before the library
      // runs that follow.
      cv::setNumThreads(1);
      f.keep("A1", bench::bare_loop(c, slow_files));
      cv::setNumThreads(default_threads);
      // Worker counts at or above the number of cores are skipped; the all-cores run is already
      // measured above.
      for (int w : pl.workers)
        if (w < cores) f.keep(fmt::format("D{}", w), bench::library_run(c, slow_dir, w, pred_dir));
    }
    // L starts at 0 on first access and ends as the highest variant, whose name is kept to mark
    // its row in the variants table.
    for (const auto& [name, rate] : variants[c.name])
      if (rate > f.rate["L"]) {
        f.rate["L"] = rate;
        best_variant[c.name] = name;
      }
  }

  // Engines onnx and native beside engine caffe: the loads, then the sequential run (B) and the parallel run
  // with all cores, the engines taking turns over the same images.
  struct engine_figures {
    double load = 1e300, b = 0, d = 0, mb = 0;
  };
  const std::vector<std::string> engine_order{"caffe", "onnx", "native"};
  std::map<std::string, std::map<std::string, engine_figures>> engines;  // case -> engine -> figures
  for (const auto& c : cases) {
    const plan& pl = plans.at(c.name);
    const std::string b_dir = first_images(c, pl.slow_images, data_dir);
    const std::string d_dir = first_images(c, pl.round_images, data_dir);
    for (int r = 0; r < pl.rounds; ++r) {
      std::cerr << c.name << ": engines " << fmt::format("{}", fmt::join(engine_order, ", ")) << ", round " << r + 1 << "\n";
      for (const auto& e : engine_order) {
        auto& f = engines[c.name][e];
        // Loading is timed apart from the runs, and every round refreshes all three figures of an
        // engine before the next engine takes its turn.
        f.load = std::min(f.load, bench::load_seconds(c, e));
        f.b = std::max(f.b, bench::library_run(c, b_dir, 0, pred_dir, e));
        f.d = std::max(f.d, bench::library_run(c, d_dir, cores, pred_dir, e));
      }
    }
    // Measured once, outside the rounds, and converted from bytes to units of 2^20 bytes.
    for (const auto& e : engine_order) engines[c.name][e].mb = bench::network_bytes(c, e) / (1 << 20);
  }

  // The engines' forward passes against ONNX Runtime (`--forward-only` runs this part alone).
  const std::string forward_md = bench::forward_section(
      cases, self, data_dir, cores, [](const bench::bench_case& c, int jobs) {
        // The lambda captures nothing, so it spells out the folder that pred_dir names; the two
        // must change together.
        return bench::library_run(c, c.img_dir, jobs, CLS_PRED_BENCH_DATA_DIR "/pred", "native");
      });
  // One image at a time on every core (`--spread-only` runs this part alone).
  const std::string spread_md = bench::spread_section(cases, self, data_dir, cores);
  // Engine native's compute types (`--precision-only` runs this part alone).
  const std::string precision_md = bench::precision_section(cases, self, data_dir, cores);

  // torchvision's classifiers, engines onnx and native against ONNX Runtime (`--torchvision-only`).
  const std::string torchvision_md = bench::torchvision_section(bench::torchvision_models(), self, data_dir, cores);

  std::cerr << "peak memory runs\n";
  struct rss_row {
    std::string what;
    long kb100, kb5000;
  };
  std::vector<rss_row> rss;
  std::map<int, long> mid_rss;  // workers -> peak kB over 100 images
  for (const auto& c : cases) {
    if (c.name == "squeeze") continue;
    // The folders cycle through the case's images: with the 2000 images of mid, link 4999 of the
    // large one leads to image 999.
    const std::string d100 = bench::folder_of(c, 100, data_dir), d5000 = bench::folder_of(c, 5000, data_dir);
    for (int jobs : {0, cores}) {
      if (c.name == "mid" && jobs == 0) continue;  // 5000 mid-size images one at a time take minutes
      const std::string what = fmt::format("{}, {}", c.name, jobs ? fmt::format("D{}", jobs) : std::string("B"));
      // Each measurement gets a process of its own, because peak memory is a high-water mark that
      // never falls again within a process. The two image counts differ only in the length of the
      // run, so their difference shows memory that grows with the number of images.
      rss.push_back({what, bench::peak_rss_kb(self, c.name, d100, jobs, pred_dir),
                     bench::peak_rss_kb(self, c.name, d5000, jobs, pred_dir)});
      // Reuses the 100-image figure of the row just added instead of running the child again.
      if (c.name == "mid") mid_rss[cores] = rss.back().kb100;
    }
    // Only worker counts below the number of cores are added, so cores stays the largest key of
    // mid_rss; the memory line of the report relies on that.
    if (c.name == "mid")
      for (int jobs : {1, 4})
        if (jobs < cores) mid_rss[jobs] = bench::peak_rss_kb(self, c.name, d100, jobs, pred_dir);
  }
  std::map<std::string, double> network_mb;
  for (const auto& c : cases) network_mb[c.name] = bench::network_bytes(c) / (1 << 20);
  fs::remove_all(pred_dir);
  const double bench_seconds = cls_pred::clock_seconds() - bench_start;

  // The tables and the targets.
  const std::time_t now = std::time(nullptr);
  char date[64];
  std::strftime(date, sizeof date, "%Y-%m-%d %H:%M UTC", std::gmtime(&now));
  utsname u{};
  uname(&u);
  // Keeps its zeros if the load average cannot be read; only the first value, the one-minute
  // average, is printed.
  double load[3] = {0, 0, 0};
  getloadavg(load, 3);
  std::string md;
  md += "# Benchmark results\n\n";
  md += fmt::format("Run of `make bench` on {}: {} cores usable by the process (affinity), {} online; OpenCV {} "
                    "with {} threads by default; {} {}; load average {:.1f} at the end; {:.0f} s.\n\n",
                    date, cores, online, CV_VERSION, default_threads, u.sysname, u.release, load[0], bench_seconds);
  md += "Images per second, each contender over the same images in the same run.\n\n";
  md += "- A: bare C++ loop (imread, resize, preprocessing, forward), OpenCV's default threads; A1: the same with "
        "OpenCV limited to one thread\n- B: `pred_file`, default settings, reports written, logging at info into "
        "a null sink\n- C: Python 3 loop with `cv2.dnn` (bench/peer_cv2.py)\n- DW: the parallel run with W "
        "workers (`set_arg(\"jobs\", W)`), the workers' network loads inside the timing\n"
        "- L: the best hand-built pipeline (bench/hand_built.cpp): one thread per core, each with a network of its "
        "own and OpenCV at one thread, the networks' loads inside the timing; the best of the variants below. "
        "L files: the variant that loads its networks as the tool does (from the files, in each thread, batch 1)\n\n";
  md += "A, B and C take turns over blocks of the first images (10 of 1000 on tiny, 5 of 100 on the others); each of "
        "L's variants is followed by a run of D-all cores, over the images of the table, best of 3 rounds (tiny) or 2; "
        "A1 and the D's of fewer workers run over the first 1000 (tiny) or 200 images, in each round on tiny, once on "
        "the others.\n\n";
  // The header and the rule must keep the same number of columns: nine are fixed, and the loop
  // below adds one to both for each worker count.
  std::string header = "| case | GFLOP | images | A | A1 | B | C | L | L files |", rule = "|---|---|---|---|---|---|---|---|---|";
  // With 8 cores the list is 8 followed by 1 and 4 from each of the three plans, which sorting and
  // removing duplicates turns into 1, 4, 8. With 2 cores the D4 column remains, but its cells are
  // empty because that run was skipped.
  std::vector<int> columns{cores};  // the D's of the plans, in order
  for (const auto& [name, pl] : plans) columns.insert(columns.end(), pl.workers.begin(), pl.workers.end());
  std::sort(columns.begin(), columns.end());
  columns.erase(std::unique(columns.begin(), columns.end()), columns.end());
  for (int w : columns) {
    header += fmt::format(" D{} |", w);
    rule += "---|";
  }
  md += header + "\n" + rule + "\n";
  // count() is asked first because operator[] would add a zero entry for a contender that did not
  // run; such a contender gets an empty cell.
  const auto cell = [](std::map<std::string, double>& r, const std::string& who) {
    return r.count(who) ? fmt::format(" {:.0f} |", r[who]) : std::string(" |");
  };
  for (const auto& c : cases) {
    auto& r = results[c.name].rate;
    std::string row = fmt::format("| {} | {:.3f} | {} |", c.name, gflop[c.name], image_count[c.name]);
    for (const char* who : {"A", "A1", "B", "C", "L", "L files"}) row += cell(r, who);
    for (int w : columns) row += cell(r, fmt::format("D{}", w));
    md += row + "\n";
  }

  md += "\nL's variants (images/s, best of the rounds; the best is L):\n\n| case | variant | images/s |\n|---|---|---|\n";
  for (auto& [name, by_variant] : variants)
    for (const auto& [v, rate] : by_variant)
      md += fmt::format("| {} | {}{} | {:.0f} |\n", name, v, v == best_variant[name] ? " (L)" : "", rate);

  md += "\n## Ratios and targets\n\n| figure | ratio | target | |\n|---|---|---|---|\n";
  // Appends a row at the end of md, so it may only be called while the table it belongs to is the
  // last thing written. goal is mere text: the limit is repeated in the ok argument, and a changed
  // target needs both edited.
  const auto target = [&](const std::string& what, double ratio, const std::string& goal, bool ok) {
    md += fmt::format("| {} | {:.3f} | {} | {} |\n", what, ratio, goal, pass(ok));
  };
  // Fills the same four columns as target but leaves the verdict empty, so the two kinds of row
  // can be mixed in one table.
  const auto reference = [&](const std::string& what, double ratio) {
    md += fmt::format("| {} | {:.3f} | (for reference) | |\n", what, ratio);
  };
  auto& tiny = results["tiny"].rate;
  auto& squeeze = results["squeeze"].rate;
  auto& mid = results["mid"].rate;
  target(fmt::format("{} / L, tiny", all), tiny[all] / tiny["L"], ">= 0.9", tiny[all] / tiny["L"] >= 0.9);
  target(fmt::format("{} / L, squeeze", all), squeeze[all] / squeeze["L"], ">= 0.95",
         squeeze[all] / squeeze["L"] >= 0.95);
  // Mid is held against the variant that loads its networks from files in each thread, as the tool
  // does; the ratio to the best variant follows for reference only.
  target(fmt::format("{} / L files, mid", all), mid[all] / mid["L files"], ">= 0.9",
         mid[all] / mid["L files"] >= 0.9);
  reference(fmt::format("{} / L, mid", all), mid[all] / mid["L"]);
  for (const auto& c : cases) {
    auto& r = results[c.name].rate;
    target(fmt::format("B / A, {}", c.name), r["B"] / r["A"], ">= 0.97", r["B"] / r["A"] >= 0.97);
  }
  for (const auto& c : cases) {
    auto& r = results[c.name].rate;
    // The all-cores column is left out because its ratio to L is already listed above; counts that
    // were not run are left out too.
    for (int w : columns)
      if (w != cores && r.count(fmt::format("D{}", w)))
        reference(fmt::format("D{} / L, {}", w, c.name), r[fmt::format("D{}", w)] / r["L"]);
    reference(fmt::format("C / A, {}", c.name), r["C"] / r["A"]);
  }
  const double d_over_c = tiny[all] / tiny["C"];
  // The speed-up depends on the number of cores, so on smaller machines this row is omitted, not
  // reported as missed; the next target does the same below 4 cores.
  if (cores >= 8)
    target(fmt::format("{} / C, tiny", all), d_over_c, ">= 4 (8 or more cores)", d_over_c >= 4);
  const double mid_gain = mid[all] / mid["B"];
  if (cores >= 4) target(fmt::format("{} / B, mid", all), mid_gain, ">= 1.5 (4 or more cores)", mid_gain >= 1.5);

  md += fmt::format("\n## Engines\n\nEngine onnx (our Caffe reader, the model converted to ONNX in memory, OpenCV's "
                    "ONNX importer) and engine native (our reader, our forward pass on oneDNN) beside engine caffe (OpenCV's Caffe importer), taking turns in each round, best of "
                    "the rounds: one load of the network (warm-up pass included, best of 3), B over the first 1000 "
                    "(tiny) or 200 images, {} over the images of the table; one loaded network as the library "
                    "measures it.\n\n| case | engine | load ms | B | {} | network MB |\n|---|---|---|---|---|---|\n",
                    all, all);
  for (const auto& c : cases)
    for (const auto& e : engine_order) {
      const auto& f = engines[c.name][e];
      md += fmt::format("| {} | {} | {:.1f} | {:.0f} | {:.0f} | {:.1f} |\n", c.name, e, f.load * 1000, f.b, f.d, f.mb);
    }
  md += "\n| figure | ratio | target | |\n|---|---|---|---|\n";
  for (const auto& c : cases) {
    // The references reach into the map filled by the engine rounds; the names must match
    // engine_order, or operator[] would add an entry with the starting values.
    auto& on = engines[c.name]["onnx"];
    auto& cf = engines[c.name]["caffe"];
    target(fmt::format("onnx / caffe, B, {}", c.name), on.b / cf.b, ">= 1", on.b / cf.b >= 1);
    target(fmt::format("onnx / caffe, {}, {}", all, c.name), on.d / cf.d, ">= 1", on.d / cf.d >= 1);
    // A ratio of times, so lower is better, unlike the rates around it: 30 ms against 20 ms gives
    // 1.5. Only squeeze has a limit for it.
    const double load = on.load / cf.load;
    if (c.name == "squeeze") target("onnx / caffe, load time, squeeze", load, "<= 2", load <= 2);
    else reference(fmt::format("onnx / caffe, load time, {}", c.name), load);
    auto& na = engines[c.name]["native"];
    target(fmt::format("native / caffe, B, {}", c.name), na.b / cf.b, ">= 1", na.b / cf.b >= 1);
    reference(fmt::format("native / caffe, {}, {}", all, c.name), na.d / cf.d);
    reference(fmt::format("native / caffe, load time, {}", c.name), na.load / cf.load);
  }

  md += "\n## Memory\n\nOne loaded network, as the library measures it (what each worker adds): ";
  // Comparing addresses finds the last case, which ends the sentence; this works because the loop
  // takes references, not copies.
  for (const auto& c : cases) md += fmt::format("{} {:.1f} MB{}", c.name, network_mb[c.name], &c == &cases.back() ? ".\n" : ", ");
  md += "\nPeak RSS of a child process, mid-size network over 100 images: ";
  // The map is sorted by worker count and cores is its largest key, so the full stop comes after
  // the last entry.
  for (const auto& [w, kb] : mid_rss) md += fmt::format("W = {}: {:.1f} MB{}", w, kb / 1024.0, w == cores ? ".\n" : "; ");
  md += "\n| run | 100 images | 5000 images | growth | target |\n|---|---|---|---|---|\n";
  for (const auto& r : rss) {
    // The figures are in kB: 204800 kB against 225280 kB is a growth of 20.0 MB and still passes.
    // A run that used less memory over 5000 images gives a negative growth, which passes as well.
    const double growth = (r.kb5000 - r.kb100) / 1024.0;
    md += fmt::format("| {} | {:.1f} MB | {:.1f} MB | {:+.1f} MB | {} (within 20 MB) |\n", r.what, r.kb100 / 1024.0,
                      r.kb5000 / 1024.0, growth, pass(growth <= 20.0));
  }

  std::cerr << "video: SqueezeNet over a 640 x 360 video and over its frames as JPEG files\n";
  // Runs here, after the memory tables are in md, because the target row below has to land in the
  // video section's own table.
  const auto video = bench::video_against_frames(cases[1], data_dir, cores, 2);
  md += fmt::format("\n## Video\n\nSqueezeNet v1.0, {} workers, taking turns, best of 2: a 640 x 360 video of {} frames "
                    "({}) beside the same frames decoded from it as JPEG files (quality 95).\n\n| input | frames/s |\n"
                    "|---|---|\n| video | {:.1f} |\n| JPEG files | {:.1f} |\n\n| figure | ratio | target | |\n|---|---|---|---|\n",
                    cores, video.frames, video.codec, video.video, video.jpeg);
  target(fmt::format("video / JPEG files, squeeze, {}", all), video.video / video.jpeg, ">= 0.9",
         video.video / video.jpeg >= 0.9);

  std::cerr << "photos: 12 MP JPEGs under decode_scale full and auto, each against its bare loop\n";
  md += bench::photo_section(cases[1], data_dir, cores, 2);

  // These sections were measured earlier and are only placed here, which fixes their order in the
  // report independently of the order of the runs.
  md += forward_md;
  md += spread_md;
  md += precision_md;
  md += torchvision_md;
  std::cout << md;
  const std::string results_file = std::string(CLS_PRED_BENCH_SOURCE_DIR) + "/RESULTS.md";
  // Filled before the results file is opened for writing, since opening it empties it. A missing
  // file reads as empty text and leaves no notes.
  std::string notes;
  {
    // Hand-written notes below the marker survive a new run.
    std::ifstream old(results_file);
    std::string text((std::istreambuf_iterator<char>(old)), std::istreambuf_iterator<char>());
    // The leading line break requires the heading to start a line. It is part of the text kept, so
    // the notes stay separated from the new tables.
    const auto at = text.find("\n## Notes");
    if (at != std::string::npos) notes = text.substr(at);
  }
  // The temporary stream is destroyed at the end of the statement, which flushes and closes the
  // file before the message is printed.
  std::ofstream(results_file) << md << notes;
  std::cerr << "written " << results_file << " after " << bench_seconds << " s\n";
  return 0;
}
