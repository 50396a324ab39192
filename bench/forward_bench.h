#pragma once
// Forward passes alone, on the same preprocessed blobs: the library's engines (caffe, onnx,
// native; a network per thread, OpenCV at one thread) against ONNX Runtime (bench/peer_ort.js on
// the model `cls_pred convert` writes, a single-thread session per worker thread), on one thread
// and on all cores, in rounds that take turns, each contender in a process of its own.
#include <memory>
#include <string>
#include <vector>

#include <opencv2/core.hpp>

#include "cls_pred/network/net.h"

#include "bench_data.h"

namespace bench {

/// Runs the rounds over `cases` and returns the section of RESULTS.md: per case and contender
/// the milliseconds per image on one thread, images per second on `cores` threads, peak RSS and
/// memory per extra worker; ratios to ONNX Runtime measured in the same round, and the targets.
/// `tool_rate` gives, per case, the tool's whole run with engine native on all cores (0: not run).
std::string forward_section(const std::vector<bench_case>& cases, const std::string& self,
                            const std::string& data_dir, int cores,
                            double (*tool_rate)(const bench_case& c, int cores));

/// The network of `c` for a contender "caffe", "onnx", "native", or "native:bfloat16",
/// "native:int8" (calibrated on `blobs`).
std::unique_ptr<cls_pred::net> compute_net(const bench_case& c, const std::string& contender,
                                           const std::vector<cv::Mat>& blobs);

/// Engine native in float32, bfloat16 and int8, forward passes alone on one thread and on
/// `cores`, interleaved rounds: the section of RESULTS.md with the ratios to float32 and their
/// targets.
/// torchvision's classifiers of precision_torchvision_models() are added to `cases`.
std::string precision_section(std::vector<bench_case> cases, const std::string& self,
                              const std::string& data_dir, int cores);

/// One network, one image after another, each pass on all `cores` (caffe, native, and ONNX
/// Runtime as one session with `cores` intra-op threads): the section of RESULTS.md.
std::string spread_section(const std::vector<bench_case>& cases, const std::string& self,
                           const std::string& data_dir, int cores);

/// The same for torchvision's classifiers `models` (of bench_data.h's torchvision_models()),
/// engines onnx and native against ONNX Runtime on the exported .onnx files.
std::string torchvision_section(const std::vector<std::string>& models, const std::string& self,
                                const std::string& data_dir, int cores);

/// The child's side: `--forward-child ENGINE CASE BLOBS THREADS IMAGES [spread]` prints
/// "rate IMAGES_PER_S vmhwm KB"; every pass on one thread, or with "spread" on every core.
int forward_child(const std::vector<std::string>& args);

}  // namespace bench
