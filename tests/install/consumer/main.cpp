// Classifies images with the installed library: one line "name class" a file (class "-" when the
// verdict is empty), then "cls_pred VERSION". Derives from the predictor as users do.
// Usage: consumer DEPLOY WEIGHTS MEAN LABELS IMAGE...
#include <filesystem>
#include <fstream>
#include <iostream>

#include <opencv2/imgcodecs.hpp>

#include <cls_pred/cls_pred.h>

namespace {

class counting : public cls_pred::cls_pred {
 public:
  explicit counting(std::shared_ptr<::cls_pred::model_config> c) : cls_pred(std::move(c)) {}
  ::cls_pred::det_dict parse_result(const cv::Mat& predictions) override {
    ++pieces;
    return cls_pred::parse_result(predictions);
  }
  int pieces = 0;
};

}  // namespace

int main(int argc, char** argv) {
  if (argc < 6) {
    std::cerr << "usage: consumer DEPLOY WEIGHTS MEAN LABELS IMAGE...\n";
    return 2;
  }
  std::vector<std::string> classes;
  std::ifstream labels(argv[4]);
  for (std::string line; std::getline(labels, line);)
    if (!line.empty()) classes.push_back(line);
  cls_pred::threshold_map thresholds;
  for (const auto& c : classes) thresholds[c] = 0.0;
  auto p = cls_pred::cls_pred::make<counting>(
      std::make_shared<cls_pred::static_model_config>(classes, thresholds),
      std::vector<std::string>{"--def", argv[1], "--net", argv[2], "--mean", argv[3], "--data_size", "32",
                               "--force_cpu", "1"});
  for (int i = 5; i < argc; ++i) {
    const auto r = p->pred_img(cv::imread(argv[i]));
    if (!r.result_dets) {
      std::cerr << "consumer: " << argv[i] << " failed\n";
      return 1;
    }
    const std::string verdict = r.result_dets->empty() ? "-" : r.result_dets->begin()->first;
    std::cout << std::filesystem::path(argv[i]).filename().string() << " " << verdict << "\n";
  }
  if (p->pieces != argc - 5) {
    std::cerr << "consumer: parse_result ran " << p->pieces << " times, not through the override once a file\n";
    return 1;
  }
  std::cout << "cls_pred " << CLS_PRED_VERSION << "\n";
  return 0;
}
