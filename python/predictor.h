#pragma once
// The predictor as Python sees it: a configuration adapter that keeps the host's objects as
// returned, and the trampoline that sends every virtual call to a Python override when one exists.
#include "convert.h"

namespace cls_pred_py {

/// The host's configuration object behind the library's model_config. It keeps the object and
/// the three results exactly as returned, for the attributes `_model_config` and friends.
class python_config : public cp::model_config {
 public:
  explicit python_config(py::object config) : config(std::move(config)) {}
  ~python_config() override;
  std::vector<std::string> get_train_classes() override;
  cp::value get_model_index() override;
  cp::threshold_map get_model_confidence() override;

  py::object config, classes, index, confidence;
};

std::vector<std::string> class_list(py::handle classes);
cp::threshold_map thresholds(py::handle confidence);
/// The index as the library's loose value; the library never reads it, so other types give None.
cp::value loose_value(py::handle index);

class python_predictor : public predictor {
 public:
  /// Construction without the option parse; the caller then runs `_parse_args` through the Python object.
  explicit python_predictor(std::shared_ptr<python_config> config) : predictor(std::move(config)) {}

  python_config& config() const { return static_cast<python_config&>(*_model_config); }

  void _parse_args(cp::arg_list args) override;
  void set_args(const cp::params_dict& params) override;
  void set_arg(const std::string& k, cp::value v) override;
  void init_caffe() override;
  void pred_file() override;
  void pred_file_startup(const std::string& img_dir, std::vector<std::string>& names) override;
  void before_pred_file(const std::string& img_file) override;
  void after_pred_file(const cp::det_dict& det_dict) override;
  void pred_file_teardown() override;
  std::string get_pred_result_text(const cp::det_dict& det_dict, cv::Mat& im_inp) override;
  std::string get_pred_file_prefix(const cp::det_dict& det_dict, cv::Mat& im_inp,
                                   const std::string& result_text) override;
  std::vector<std::string> get_summary_text_lines() override;
  std::string get_pred_save_dir() override;
  void save_img(const cp::det_dict& dets, cv::Mat im_inp, const std::string& im_name,
                const std::string& suffix) override;
  void _show_img(const cv::Mat& im_inp, std::optional<std::string> msg) override;
  void write_report_page() override;
  cp::pred_record pred_img(const cv::Mat& im_inp) override;
  cp::det_dict parse_result(const cv::Mat& predictions) override;
  cp::det_dict filter_confidence(const cp::det_dict& det_dict) override;
  /// No when the Python class overrides pred_img or what it calls: those run under the GIL.
  bool _own_prediction() const override;
};

/// Registers the class `cls_pred` (and the types of its attributes) on `module`.
void bind_predictor(py::module_& module);

}  // namespace cls_pred_py
