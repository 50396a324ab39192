// cls_pred_make_demo OUT_DIR: writes the embedded demo, digit pictures and a real Caffe model that
// classifies them, computed here in closed form. Nothing of it comes from elsewhere.
#include <algorithm>
#include <filesystem>
#include <fstream>
#include <iostream>

#include <fmt/format.h>
#include <opencv2/dnn.hpp>
#include <opencv2/imgcodecs.hpp>

#include "caffe_writer/mean_file.h"
#include "caffe_writer/network.h"
#include "digit_images.h"
#include "nearest_mean.h"

namespace fs = std::filesystem;

namespace {

constexpr int data_size = 32;
constexpr int per_class = 4;
// Serves both as default_threshold in model.json and as the pass mark of the final check, so the
// two cannot drift apart.
constexpr double threshold = 0.5;

// The stream is closed before it is tested, so a failure while flushing the last buffered bytes is
// reported as well as a failed open.
void write_text(const fs::path& path, const std::string& text) {
  std::ofstream out(path, std::ios::trunc);
  out << text;
  out.close();
  if (!out) throw std::runtime_error("cannot write " + path.string());
}

// Works in a fixed order: pictures, the mean and classifier computed from them, the model files
// and configuration, then a check of the written model through OpenCV's Caffe importer. That check
// comes last, so when it throws, the output files are already on disk.
int make_demo(const fs::path& out) {
  const auto& names = demo::digit_names();
  const int classes = static_cast<int>(names.size());
  const fs::path images_dir = out / "digits", model_dir = out / "model";
  fs::remove_all(images_dir);  // a rerun must not mix in pictures of an earlier one
  fs::create_directories(images_dir);
  fs::create_directories(model_dir);

  // Pictures, read back as the predictor will see them (JPEG-decoded).
  cv::RNG rng(20240611);
  std::vector<std::string> files;
  std::vector<cv::Mat> images;
  std::vector<int> labels;
  std::string truth = "file,label\n";
  for (int k = 0; k < classes; ++k)
    for (int i = 0; i < per_class; ++i) {
      const std::string file = fmt::format("{}_{:02}.jpg", names[k], i);
      const fs::path path = images_dir / file;
      if (!cv::imwrite(path.string(), demo::draw_digit(k, rng), {cv::IMWRITE_JPEG_QUALITY, 90}))
        throw std::runtime_error("cannot write " + path.string());
      // The three vectors grow together, so one index means the same picture in files, images and
      // labels, and later in inputs.
      files.push_back(file);
      images.push_back(cv::imread(path.string()));
      labels.push_back(k);
      truth += file + "," + names[k] + "\n";
    }

  // Mean, kept in float32 as the mean file stores it, then the classifier over mean-subtracted inputs.
  cv::Scalar mean = demo::channel_mean(images, data_size);
  // cv::Scalar holds doubles. Rounding before the inputs are built makes the classifier fit on
  // exactly the mean that goes into mean.npy.
  for (int c = 0; c < 3; ++c) mean[c] = static_cast<float>(mean[c]);
  std::vector<std::vector<float>> inputs;
  for (const auto& image : images) inputs.push_back(demo::network_input(image, data_size, mean));
  // A margin of 6 gives the nearest-but-wrong case still about 0.98 confidence.
  const auto classifier = demo::fit_nearest_mean(inputs, labels, classes, 6.0);

  // Ten classes on this shape need 10 rows of 3 * 32 * 32 = 3072 weights. network_input flattens
  // in the same C, H, W order, so the fitted weights go in without rearranging.
  caffe_writer::network net({1, 3, data_size, data_size});
  net.add_inner_product("score", classes, classifier.weights, classifier.bias).add_softmax("prob");
  net.write((model_dir / "deploy.prototxt").string(), (model_dir / "digits.caffemodel").string());
  std::vector<float> planes;
  // The mean file holds a whole image, so each channel's single value is repeated 32 * 32 = 1024
  // times, one plane after another.
  for (int c = 0; c < 3; ++c) planes.insert(planes.end(), data_size * data_size, static_cast<float>(mean[c]));
  caffe_writer::write_npy((model_dir / "mean.npy").string(), {3, data_size, data_size}, planes);
  std::string label_lines;
  for (const auto& n : names) label_lines += n + "\n";
  write_text(model_dir / "labels.txt", label_lines);
  write_text(out / "truth.csv", truth);
  // Doubled braces are fmt's escape for literal ones; the two single pairs take threshold and
  // data_size, in that order. The model paths repeat the names used for the files written above,
  // so a rename has to be made in both places.
  write_text(out / "model.json", fmt::format(R"({{
  "labels": "model/labels.txt",
  "thresholds": {{}},
  "default_threshold": {},
  "index": "demo-digits",
  "args": {{
    "--def": "model/deploy.prototxt",
    "--net": "model/digits.caffemodel",
    "--mean": "model/mean.npy",
    "--data_size": {},
    "--force_cpu": 1,
    "--img_dir": "digits",
    "--pred_dir": "../demo_out"
  }}
}}
)",
                                             threshold, data_size));

  // The engine itself must agree: every picture its own class, above the threshold.
  auto engine = cv::dnn::readNetFromCaffe((model_dir / "deploy.prototxt").string(),
                                          (model_dir / "digits.caffemodel").string());
  int right = 0;
  for (std::size_t s = 0; s < images.size(); ++s) {
    const int shape[] = {1, 3, data_size, data_size};
    // This Mat is only a header over the floats of inputs[s], without a copy, so that vector has
    // to stay alive and hold all 3072 values. "data" is the network's default input name.
    engine.setInput(cv::Mat(4, shape, CV_32F, inputs[s].data()), "data");
    // Flattened to a single row, so that the x of the maximum's position is the class index.
    const cv::Mat prob = engine.forward("prob").reshape(1, 1);
    cv::Point best;
    double p = 0;
    cv::minMaxLoc(prob, nullptr, &p, nullptr, &best);
    if (best.x == labels[s] && p >= threshold) ++right;
    else std::cerr << fmt::format("cls_pred_make_demo: {} comes out as {} ({:.2f})\n", files[s], names[best.x], p);
  }
  // Thrown only after the loop, so every failing picture has been listed on stderr first.
  if (right != static_cast<int>(images.size())) throw std::runtime_error("the demo model misclassifies its own pictures");

  std::cout << fmt::format("demo: {} pictures of {} digits in {}\n", images.size(), classes, images_dir.string())
            << fmt::format("demo: nearest-class-mean classifier on {}x{} input in {}\n", data_size, data_size,
                           model_dir.string())
            << fmt::format("demo: model configuration {}\n", (out / "model.json").string());
  return 0;
}

}  // namespace

// Exit status is 2 for wrong usage, 1 when building or checking the demo throws, and 0 on success.
int main(int argc, char** argv) {
  if (argc != 2) {
    std::cerr << "usage: cls_pred_make_demo OUT_DIR\n";
    return 2;
  }
  try {
    return make_demo(argv[1]);
  } catch (const std::exception& e) {
    std::cerr << "cls_pred_make_demo: error: " << e.what() << "\n";
    return 1;
  }
}
