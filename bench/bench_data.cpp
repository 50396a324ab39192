/*
 * Prepares what the benchmark measures on: networks, label lists, channel means and image folders.
 * Each case builder fills a bench_case field by field and creates what is missing under data_dir,
 * so that a later run can reuse it. An image folder counts as ready when it holds the expected
 * number of .jpg entries; otherwise it is deleted and rebuilt. Subsets and enlarged sets are
 * folders of symbolic links to existing images, so no JPEG is copied. Sorted listings keep the
 * choice of images the same from run to run.
 */
#include "bench_data.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <random>
#include <stdexcept>

#include <fmt/format.h>
#include <opencv2/dnn.hpp>
#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>

#include "caffe_writer/mean_file.h"
#include "caffe_writer/network.h"
#include "cls_pred/network/mean_file.h"

namespace fs = std::filesystem;

namespace bench {
namespace {

// Advances the caller's generator, so the values depend on the order of the calls as well as on
// the seed. fan_in, the inputs that feed one output value, must be above 0 because it divides.
std::vector<float> random_weights(std::mt19937& rng, std::size_t n, int fan_in) {
  std::normal_distribution<float> d(0.0f, std::sqrt(2.0f / static_cast<float>(fan_in)));  // He: activations stay finite
  std::vector<float> w(n);
  for (auto& v : w) v = d(rng);
  return w;
}

// The 224-pixel side becomes 112 in conv1 (stride 2), then 56, 28 and 14 in the three poolings;
// conv4 and conv5 keep 14. The global average pooling therefore takes a 14 x 14 kernel, and a
// changed stride, padding or pool flag needs that kernel changed too.
void write_mid_network(const std::string& prototxt, const std::string& caffemodel) {
  std::mt19937 rng(7);
  caffe_writer::network n({1, 3, 224, 224});
  int channels = 3;
  struct conv {
    const char* name;
    int out, kernel, stride, pad;
    bool pool;
  };
  for (const conv& c : {conv{"conv1", 32, 7, 2, 3, true}, conv{"conv2", 96, 3, 1, 1, true},
                        conv{"conv3", 192, 3, 1, 1, true}, conv{"conv4", 384, 3, 1, 1, false},
                        conv{"conv5", 384, 3, 1, 1, false}}) {
    // For conv1 this is 3 * 7 * 7 = 147, which makes 32 * 147 = 4704 weights.
    const int fan_in = channels * c.kernel * c.kernel;
    n.add_convolution(c.name, c.out, c.kernel, c.stride, c.pad,
                      random_weights(rng, static_cast<std::size_t>(c.out) * fan_in, fan_in),
                      std::vector<float>(c.out, 0.01f));
    // Skipping four characters leaves the digit of the name, so conv1 is followed by relu1 and
    // pool1. A layer name without a four-letter prefix would break this.
    n.add_relu(std::string("relu") + (c.name + 4));
    if (c.pool) n.add_pooling(std::string("pool") + (c.name + 4), caffe_writer::pool_method::max, 2, 2);
    channels = c.out;
  }
  n.add_pooling("global", caffe_writer::pool_method::ave, 14, 14);
  n.add_inner_product("fc", 1000, random_weights(rng, 1000u * channels, channels), std::vector<float>(1000, 0.0f));
  n.add_softmax("prob");
  n.write(prototxt, caffemodel);
}

// Photographs are not needed, only JPEGs that cost what photographs cost to decode: smooth
// gradients, shapes and noise.
void write_images(const std::string& dir, int count) {
  fs::create_directories(dir);
  cv::RNG rng(11);
  for (int i = 0; i < count; ++i) {
    cv::Mat im(480, 640, CV_8UC3);
    // Shifting each channel by i makes every image a different file while the content stays
    // reproducible.
    for (int y = 0; y < im.rows; ++y)
      for (int x = 0; x < im.cols; ++x)
        im.at<cv::Vec3b>(y, x) = cv::Vec3b((x + i) % 256, (y * 2 + i * 3) % 256, ((x + y) / 3 + i * 7) % 256);
    for (int k = 0; k < 12; ++k)
      cv::circle(im, {rng.uniform(0, 640), rng.uniform(0, 480)}, rng.uniform(10, 120),
                 cv::Scalar(rng.uniform(0, 256), rng.uniform(0, 256), rng.uniform(0, 256)), cv::FILLED);
    cv::Mat noise(im.size(), CV_8UC3);
    // The matrix is 8-bit, so negative draws are clamped to 0 and the noise only brightens; the
    // addition below saturates at 255 instead of wrapping round.
    rng.fill(noise, cv::RNG::NORMAL, 0, 12);
    im += noise;
    cv::imwrite(fmt::format("{}/img_{:05d}.jpg", dir, i), im, {cv::IMWRITE_JPEG_QUALITY, 90});
  }
}

// Reads c.mean_file, so the path must be set and the file written before the call.
void fill_means(bench_case& c) {
  const cv::Vec3d m = cls_pred::channel_means(cls_pred::read_mean_file(c.mean_file));
  for (int k = 0; k < 3; ++k) c.mean[k] = m[k];
}

}  // namespace

// Matches the exact extension .jpg, not .JPEG, and does not enter subfolders. The iterator's order
// is unspecified, hence the sort, and it throws on a missing folder, hence the is_directory tests
// that callers make before checking a folder they may have to create.
std::vector<std::string> jpg_files(const std::string& dir) {
  std::vector<std::string> out;
  for (const auto& e : fs::directory_iterator(dir))
    if (e.path().extension() == ".jpg") out.push_back(e.path().string());
  std::sort(out.begin(), out.end());
  return out;
}

double forward_gflop(const bench_case& c) {
  cv::dnn::Net net = cv::dnn::readNetFromCaffe(c.prototxt, c.caffemodel);
  return static_cast<double>(net.getFLOPS(cv::dnn::MatShape{1, 3, c.data_size, c.data_size})) / 1e9;
}

std::vector<std::string> block_folders(const bench_case& c, int blocks, std::size_t count, const std::string& data_dir) {
  auto files = jpg_files(c.img_dir);
  // Fewer images than asked for shrink the set silently, and the folder names below carry the real
  // number.
  files.resize(std::min(files.size(), count));
  std::vector<std::string> dirs;
  for (int b = 0; b < blocks; ++b) {
    const std::string dir = fmt::format("{}/{}_block{}of{}_{}", data_dir, c.name, b, blocks, files.size());
    // Multiplying before dividing spreads the remainder and leaves no gap or overlap: 10 files in
    // 3 blocks give 0-3, 3-6 and 6-10.
    const std::size_t from = files.size() * b / blocks, to = files.size() * (b + 1) / blocks;
    if (!fs::is_directory(dir) || jpg_files(dir).size() != to - from) {
      fs::remove_all(dir);
      fs::create_directories(dir);
      for (std::size_t k = from; k < to; ++k)
        fs::create_symlink(fs::canonical(files[k]), dir + "/" + fs::path(files[k]).filename().string());
    }
    dirs.push_back(dir);
  }
  return dirs;
}

// Links are resolved to the real file first, so a folder made from another folder of links points
// straight at the images and does not pile up number prefixes.
std::string folder_of(const bench_case& c, int count, const std::string& data_dir) {
  const std::string dir = fmt::format("{}/{}_{}", data_dir, c.name, count);
  if (fs::is_directory(dir) && static_cast<int>(jpg_files(dir).size()) == count) return dir;
  fs::remove_all(dir);
  fs::create_directories(dir);
  const auto files = jpg_files(c.img_dir);
  // With 1000 source files, link 1234 points to file 234 and is named 01234_ plus that file's
  // name. The number keeps repeated images apart, and its zero padding makes the sorted order
  // follow i.
  for (int i = 0; i < count; ++i) {
    const fs::path target = fs::canonical(files[i % files.size()]);
    fs::create_symlink(target, fmt::format("{}/{:05d}_{}", dir, i, target.filename().string()));
  }
  return dir;
}

bench_case tiny_case(const std::string& data_dir) {
  const std::string model = CLS_PRED_SHARED_DIR "/models/cifar10_quick_bgr";
  bench_case c;
  c.name = "tiny";
  c.prototxt = model + "/deploy.prototxt";
  c.caffemodel = model + "/cifar10_quick_bgr.caffemodel";
  c.mean_file = model + "/mean.npy";
  c.data_size = 32;
  std::ifstream labels(model + "/labels.txt");
  for (std::string l; labels >> l;) c.classes.push_back(l);
  fill_means(c);
  c.img_dir = CLS_PRED_SHARED_DIR "/images/cifar10";
  // folder_of reads c.name and the source folder in c.img_dir, so both are set first; the result
  // then replaces the source.
  c.img_dir = folder_of(c, 10000, data_dir);
  return c;
}

bench_case squeeze_case(const std::string& data_dir) {
  const std::string model = CLS_PRED_SHARED_DIR "/models/squeezenet_v1_0";
  bench_case c;
  c.name = "squeeze";
  c.prototxt = model + "/deploy.prototxt";
  c.caffemodel = model + "/squeezenet_v1_0.caffemodel";
  c.mean_file = model + "/mean.npy";
  c.data_size = 227;
  std::ifstream labels(model + "/labels.txt");
  // Reads whole lines, so a label containing spaces stays one class; tiny_case splits at white
  // space instead.
  for (std::string l; std::getline(labels, l);) c.classes.push_back(l);
  fill_means(c);
  c.img_dir = data_dir + "/squeeze_images";
  const std::string photos = CLS_PRED_SHARED_DIR "/images/imagenet_sample";
  std::vector<fs::path> sources;
  for (const auto& e : fs::directory_iterator(photos))
    if (e.path().extension() == ".JPEG") sources.push_back(e.path());
  std::sort(sources.begin(), sources.end());
  // The links change the extension from .JPEG to .jpg because jpg_files would not list the
  // originals.
  if (!fs::is_directory(c.img_dir) || jpg_files(c.img_dir).size() != sources.size()) {
    fs::remove_all(c.img_dir);
    fs::create_directories(c.img_dir);
    for (const auto& p : sources)
      fs::create_symlink(fs::canonical(p), fs::path(c.img_dir) / (p.stem().string() + ".jpg"));
  }
  return c;
}

const std::vector<std::string>& torchvision_models() {
  static const std::vector<std::string> models{"resnet18",           "resnet50",        "densenet121",   "googlenet",
                                               "mobilenet_v3_large", "efficientnet_b0", "convnext_tiny", "vit_b_16",
                                               "swin_t"};
  return models;
}

const std::vector<std::string>& precision_torchvision_models() {
  static const std::vector<std::string> models{"resnet50", "mobilenet_v3_large", "efficientnet_b0"};
  return models;
}

// Leaves classes, mean_file and caffemodel empty. A caller tells a failed export by the empty
// prototxt.
bench_case torchvision_case(const std::string& model, const std::string& data_dir) {
  bench_case c;
  c.name = model;
  c.torchvision = true;
  c.data_size = 224;
  c.img_dir = CLS_PRED_SHARED_DIR "/images/imagenet_sample";
  const std::string path = data_dir + "/tv_" + model + ".onnx";
  if (!fs::exists(path)) {
    const std::string log = data_dir + "/tv_" + model + ".log";
    const std::string cmd = fmt::format("CLS_PRED_SHARED_DIR='{}' '{}' '{}/../tools/torchvision_export.py' {} '{}' >'{}' 2>&1",
                                        CLS_PRED_SHARED_DIR, CLS_PRED_BENCH_PYTHON, CLS_PRED_BENCH_SOURCE_DIR, model,
                                        path, log);
    std::fprintf(stderr, "exporting torchvision's %s\n", model.c_str());
    // Both tests are needed: the command may fail, or it may end normally without having written
    // the file.
    if (std::system(cmd.c_str()) != 0 || !fs::exists(path)) {
      // The log holds both output streams; its last non-empty line, where Python prints the
      // exception, becomes the reason.
      std::ifstream in(log);
      std::string line, last;
      while (std::getline(in, line))
        if (!line.empty()) last = line;
      c.why = "tools/torchvision_export.py failed: " + last;
      return c;
    }
  }
  c.prototxt = path;
  return c;
}

// A name that matches nothing gives the tiny case, not an error.
bench_case case_named(const std::string& name, const std::string& data_dir) {
  for (const auto& m : torchvision_models())
    if (name == m) return torchvision_case(name, data_dir);
  if (name == "mid") return mid_case(data_dir);
  if (name == "squeeze") return squeeze_case(data_dir);
  return tiny_case(data_dir);
}

bench_case mid_case(const std::string& data_dir) {
  const std::string dir = data_dir + "/mid";
  fs::create_directories(dir);
  bench_case c;
  c.name = "mid";
  c.prototxt = dir + "/deploy.prototxt";
  c.caffemodel = dir + "/random.caffemodel";
  c.mean_file = dir + "/mean.npy";
  c.data_size = 224;
  for (int k = 0; k < 1000; ++k) c.classes.push_back(fmt::format("class{:03d}", k));
  // One call writes both network files, so the weights file stands for the pair.
  if (!fs::exists(c.caffemodel)) write_mid_network(c.prototxt, c.caffemodel);
  if (!fs::exists(c.mean_file)) {
    std::vector<float> mean(3u * 224 * 224);
    // The integer division gives the channel index, so the three planes are filled with 104, 117
    // and 130.
    for (std::size_t k = 0; k < mean.size(); ++k) mean[k] = 104.0f + 13.0f * static_cast<float>(k / (224 * 224));
    caffe_writer::write_npy(c.mean_file, {3, 224, 224}, mean);
  }
  fill_means(c);
  c.img_dir = dir + "/images";
  if (!fs::is_directory(c.img_dir) || jpg_files(c.img_dir).size() != 2000u) {
    fs::remove_all(c.img_dir);
    write_images(c.img_dir, 2000);
  }
  return c;
}

}  // namespace bench
