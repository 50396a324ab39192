#pragma once
// One timed pass of each contender over the same images; each returns images per second.
#include <string>
#include <utility>
#include <vector>

#include "bench_data.h"
#include "cls_pred/common/value.h"

namespace bench {

/// (A) The unavoidable work only: imread, resize to data_size, the transformer's preprocessing
/// (blobFromImage with the mean), one forward pass, in a bare loop.
double bare_loop(const bench_case& c, const std::vector<std::string>& files);

/// (B) pred_file with default settings (jobs 0: the field is not set), (D) with `jobs` workers:
/// reports written into `pred_dir`, logging at info into a sink that drops it. The network is
/// loaded before the clock starts; a parallel run's workers load theirs inside the timing.
/// `engine` sets the engine setting (empty: the default).
/// `settings` are set on the predictor too, and `files` (when not 0) counts the rows in place of
/// the folder's .jpg files (the frames of a video).
double library_run(const bench_case& c, const std::string& img_dir, int jobs, const std::string& pred_dir,
                   const std::string& engine = {},
                   const std::vector<std::pair<std::string, cls_pred::value>>& settings = {}, std::size_t files = 0);

/// Seconds one load of the network of `c` with `engine` takes (the library's net, warm-up pass
/// included), the best of `tries`.
double load_seconds(const bench_case& c, const std::string& engine, int tries = 3);

/// (C) bench/peer_cv2.py: the same work with cv2.dnn in a Python loop, under /usr/bin/python3.
double python_peer(const bench_case& c, const std::string& img_dir);

/// Peak resident memory in kB (VmHWM) of a child process that runs library_run over `img_dir`.
long peak_rss_kb(const std::string& self, const std::string& case_name, const std::string& img_dir, int jobs,
                 const std::string& pred_dir);

/// What the library measures one loaded network of `c` to take, in bytes (`engine` empty: the default).
double network_bytes(const bench_case& c, const std::string& engine = {});

/// The children's side: `--rss-child CASE IMG_DIR JOBS PRED_DIR` (VmHWM and the library's
/// measure of one loaded network), and for trying by hand `--bare-child CASE IMG_DIR`,
/// `--rate-child CASE IMG_DIR JOBS PRED_DIR` (one library run's images per second) and
/// `--hand-child CASE IMG_DIR THREADS BATCH FROM_BUFFERS DECODERS` (one hand-built pipeline).
int child_main(const std::vector<std::string>& args);

}  // namespace bench
