/*
 * Measures how fast large JPEG photos are classified, decoded in full or at a reduced scale, and
 * sets the library's run against a plain threaded loop doing the same work. The photos are made
 * once by enlarging the case's images and are kept in data_dir for later runs. Each round times
 * four variants one after another, and the best rate of each goes into the table and the target
 * ratios.
 */
#include "photo_bench.h"

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <thread>
#include <utility>

#include <fmt/format.h>
#include <opencv2/core/utility.hpp>
#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>

#include "bench_runs.h"
#include "cls_pred/common/clock.h"
#include "cls_pred/decode/decode_scale.h"
#include "cls_pred/decode/jpeg_reader.h"
#include "cls_pred/native/threads.h"
#include "cls_pred/network/net.h"
#include "cls_pred/network/transformer.h"

namespace fs = std::filesystem;

namespace bench {
namespace {

// Also the test of whether an existing folder is complete, so changing it makes the photos be
// built again.
constexpr std::size_t photo_count = 150;

std::string make_photos(const bench_case& c, const std::string& data_dir) {
  const fs::path dir = fs::path(data_dir) / "photos_12mp";
  // A folder with any other number of photos, such as one left by an interrupted run, is deleted
  // and rebuilt from the start.
  if (fs::is_directory(dir) && jpg_files(dir.string()).size() == photo_count) return dir.string();
  fs::remove_all(dir);
  fs::create_directories(dir);
  auto sources = jpg_files(c.img_dir);
  // The min stops resize from growing the list with empty paths when the folder holds fewer
  // images.
  sources.resize(std::min(sources.size(), photo_count));
  std::atomic<std::size_t> next{0};
  std::vector<std::thread> threads;
  // Half the hardware threads, but at least one: hardware_concurrency may return 0 when the number
  // is unknown.
  for (unsigned t = 0; t < std::max(1u, std::thread::hardware_concurrency() / 2); ++t)
    threads.emplace_back([&] {
      for (std::size_t i; (i = next++) < sources.size();) {
        const cv::Mat photo = cv::imread(sources[i]);
        // Landscape and square images become 4032 x 3024 and upright ones 3024 x 4032. The sides
        // are set outright, so an image that is not 4:3 is stretched.
        const cv::Size size = photo.cols >= photo.rows ? cv::Size(4032, 3024) : cv::Size(3024, 4032);
        cv::Mat big;
        cv::resize(photo, big, size, 0, 0, cv::INTER_CUBIC);
        cv::imwrite((dir / fs::path(sources[i]).filename()).string(), big, {cv::IMWRITE_JPEG_QUALITY, 90});
      }
    });
  for (auto& t : threads) t.join();
  return dir.string();
}

// Reads the whole file into memory, as the decoder works on a buffer. A file that cannot be opened
// gives an empty string.
std::string bytes_of(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

/// The bare loop: `cores` threads, each with a network of its own (loaded inside the timing, as
/// the run's workers load theirs), taking the next file: its bytes, the decode at the scale the
/// mode gives (into the thread's previous photo's buffer), the resize to data_size, the mean,
/// one forward pass. Images per second.
double bare_photo_loop(const bench_case& c, const std::vector<std::string>& files, int cores, bool automatic) {
  cls_pred::sampling_geometry g;
  g.data_size = c.data_size;
  const cv::Vec3d mean(c.mean[0], c.mean[1], c.mean[2]);
  // OpenCV's thread count is global to the process, so it is saved here and put back after the
  // threads have joined; otherwise the library run of the next round would inherit the setting.
  const int before = cv::getNumThreads();
  cv::setNumThreads(1);
  const cls_pred::native::cores_shared each(cores);  // one image a thread, as the run's workers
  std::atomic<std::size_t> next{0};
  // Started before the threads exist, so that loading the networks counts.
  const double start = cls_pred::clock_seconds();
  std::vector<std::thread> threads;
  for (int t = 0; t < cores; ++t)
    threads.emplace_back([&] {
      cls_pred::net net(c.prototxt, c.caffemodel, c.data_size, {}, "native");
      cls_pred::transformer input(net.input_shape());
      input.set_mean("data", mean);
      cv::Mat spare;  // the last photo's pixels, decoded into again as the run does
      for (std::size_t i; (i = next++) < files.size();) {
        const std::string bytes = bytes_of(files[i]);
        // The callback gets the photo's size and returns the denominator of the decode scale, 1
        // for full size. Moving spare in hands its buffer to the decoder, which saves allocating a
        // large image for each photo.
        auto picture = cls_pred::decode_jpeg(reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size(),
                                             [&](cv::Size s) { return automatic ? cls_pred::auto_denominator(s, g) : 1; },
                                             std::move(spare));
        cv::Mat piece;
        cv::resize(picture.image, piece, cv::Size(c.data_size, c.data_size));
        net.forward(input, piece);  // the mean subtracted straight into the engine's input
        // Only after the resize and the pass are done with the picture; spare was moved from above
        // and is filled again here for the next photo.
        spare = std::move(picture.image);
      }
    });
  for (auto& t : threads) t.join();
  const double seconds = cls_pred::clock_seconds() - start;
  cv::setNumThreads(before);
  return static_cast<double>(files.size()) / seconds;
}

}  // namespace

std::string photo_section(const bench_case& c, const std::string& data_dir, int cores, int rounds) {
  const std::string dir = make_photos(c, data_dir);
  const auto files = jpg_files(dir);
  const std::string pred_dir = data_dir + "/pred";
  const std::vector<std::pair<std::string, cls_pred::value>> automatic = {
      {cls_pred::decode_scale_field, std::string("auto")}};
  double full = 0, full_bare = 0, scaled = 0, scaled_bare = 0;
  for (int r = 0; r < rounds; ++r) {
    // The four variants take turns within a round, so a slow spell of the machine does not hit
    // just one of them. Keeping the maximum discards disturbed rounds.
    full = std::max(full, library_run(c, dir, cores, pred_dir, "native"));
    full_bare = std::max(full_bare, bare_photo_loop(c, files, cores, false));
    scaled = std::max(scaled, library_run(c, dir, cores, pred_dir, "native", automatic));
    scaled_bare = std::max(scaled_bare, bare_photo_loop(c, files, cores, true));
  }
  cls_pred::sampling_geometry g;
  g.data_size = c.data_size;
  // Used only for the table's label, worked out for a landscape photo; the timed runs choose their
  // own scale.
  const int d = cls_pred::auto_denominator({4032, 3024}, g);
  std::string md = fmt::format(
      "\n## Photos\n\nSqueezeNet v1.0 on engine native, {} workers, over the first {} shared ImageNet photos enlarged "
      "to 4032 x 3024 (quality 90), taking turns, best of {}. The bare loop is the same work without the library's "
      "run: a thread per core, each with its network, reading a file, decoding it at the same scale (our JPEG reader), "
      "resizing it to {} x {}, subtracting the mean and running native's forward pass.\n\n"
      "| decode_scale | the run (images/s) | bare loop (images/s) |\n|---|---|---|\n"
      "| full | {:.1f} | {:.1f} |\n| auto (1/{} here) | {:.1f} | {:.1f} |\n\n"
      "| figure | ratio | target | |\n|---|---|---|---|\n",
      cores, files.size(), rounds, c.data_size, c.data_size, full, full_bare, d, scaled, scaled_bare);
  const auto row = [&](const std::string& name, double ratio, const std::string& wanted, bool met) {
    md += fmt::format("| {} | {:.2f} | {} | {} |\n", name, ratio, wanted, met ? "met" : "NOT MET");
  };
  // A ratio above 1 means the first one named is faster: 200 images/s with auto against 40 in full
  // gives 5, which meets the target of 4.
  row("photos, auto / full", scaled / full, ">= 4", scaled / full >= 4.0);
  row("photos, auto / its bare loop", scaled / scaled_bare, ">= 0.9", scaled / scaled_bare >= 0.9);
  row("photos, full / its bare loop", full / full_bare, ">= 0.9", full / full_bare >= 0.9);
  return md;
}

}  // namespace bench
