#pragma once
// What the benchmark runs on: the two cases (a tiny trained network, a mid-size one with random
// weights) and their image folders, made once in the build directory.
#include <string>
#include <vector>

namespace bench {

struct bench_case {
  std::string name;
  std::string prototxt, caffemodel, mean_file;
  double mean[3] = {0, 0, 0};  // per channel, B G R, as the library takes it from mean_file
  int data_size = 0;
  /// A torchvision export (prototxt is the .onnx, caffemodel empty): its input is RGB,
  /// (x / 255 - mean) / std with torchvision's figures, after resizing the shorter side to 256
  /// and cropping the centre. `why` says why the export is missing (prototxt empty then).
  bool torchvision = false;
  std::string why;
  std::vector<std::string> classes;
  std::string img_dir;  // the images of the timed runs (at least 1000)
};

/// cifar10_quick_bgr on the shared CIFAR-10 JPEGs, each taken ten times (10000 files).
bench_case tiny_case(const std::string& data_dir);

/// SqueezeNet v1.0 (real weights, 227 x 227) on the 1000 shared ImageNet photos of many sizes,
/// through a folder of ".jpg" links to them (the tool lists ".jpg" names by default).
bench_case squeeze_case(const std::string& data_dir);

/// A chain of five convolutions (about 1.3 GFLOP on 224 x 224, random weights) and 1000 classes,
/// on 2000 generated 640 x 480 JPEGs.
bench_case mid_case(const std::string& data_dir);

/// The torchvision classifiers of the forward section, by their torchvision.models names.
const std::vector<std::string>& torchvision_models();

/// Those of them the compute-type section measures too.
const std::vector<std::string>& precision_torchvision_models();

/// torchvision's `model` (224 x 224, trained-like random weights) exported to ONNX at opset 13
/// by tools/torchvision_export.py under /usr/bin/python3, once, into data_dir.
bench_case torchvision_case(const std::string& model, const std::string& data_dir);

/// The case named "tiny", "squeeze" or "mid", or a torchvision model of torchvision_models().
bench_case case_named(const std::string& name, const std::string& data_dir);

/// A folder of `count` links to the images of `c.img_dir`, cycled under new names.
std::string folder_of(const bench_case& c, int count, const std::string& data_dir);

/// `blocks` folders of links that split the first `count` images of `c.img_dir` between them, in order.
std::vector<std::string> block_folders(const bench_case& c, int blocks, std::size_t count, const std::string& data_dir);

/// GFLOP of one forward pass, as OpenCV counts them.
double forward_gflop(const bench_case& c);

/// The .jpg paths of a folder, sorted.
std::vector<std::string> jpg_files(const std::string& dir);

}  // namespace bench
