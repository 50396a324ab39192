#pragma once
/// The predictor: a trained Caffe classification network applied to single images and to
/// whole image directories. Every operation is virtual and called through the object, also
/// internally, so a derived class changes the behaviour of its callers.
#include <memory>
#include <optional>
#include <string>
#include <type_traits>
#include <utility>
#include <vector>

#include <opencv2/core.hpp>

#include "cls_pred/errors.h"
#include "cls_pred/network/net.h"
#include "cls_pred/network/transformer.h"
#include "cls_pred/prediction/det_dict.h"
#include "cls_pred/prediction/records.h"
#include "cls_pred/setup/args.h"
#include "cls_pred/setup/host.h"
#include "cls_pred/setup/model_config.h"
#include "cls_pred/setup/option_table.h"
#include "cls_pred/setup/value.h"

namespace cls_pred {

/// The setting that makes pred_file write the report page at the end of a completed run.
inline constexpr const char* report_field = "report";

/// An argument list without program name; nullopt parses the process's own arguments.
using arg_list = std::optional<std::vector<std::string>>;
/// Option name to value, applied in order by `set_args`.
using params_dict = std::vector<std::pair<std::string, value>>;

class cls_pred {
 public:
  /// Complete construction: takes classes, index and thresholds from `config` (in that order),
  /// then parses `args` with this class's own `_parse_args`. A derived class whose
  /// `_parse_args` must run at construction is built with `make` instead.
  cls_pred(std::shared_ptr<model_config> config, arg_list args);

  /// Builds a `T` (derived from cls_pred, constructible from the config and `extra`) and then
  /// runs construction's last step, `_parse_args(args)`, through the finished object.
  template <typename T = cls_pred, typename... Extra>
  static std::shared_ptr<T> make(std::shared_ptr<model_config> config, arg_list args, Extra&&... extra) {
    if constexpr (std::is_same_v<T, cls_pred> && sizeof...(Extra) == 0) {
      return std::make_shared<cls_pred>(std::move(config), std::move(args));
    } else {
      auto p = std::make_shared<T>(std::move(config), std::forward<Extra>(extra)...);
      p->_parse_args(std::move(args));
      return p;
    }
  }

  virtual ~cls_pred() = default;
  cls_pred(const cls_pred&) = delete;
  cls_pred& operator=(const cls_pred&) = delete;

  // Settings (setup/)
  virtual void _parse_args(arg_list args = std::nullopt);
  virtual void set_args(const params_dict& params);
  virtual void set_arg(const std::string& k, value v);

  // Network (network/)
  virtual void init_caffe();

  // Batch run and hooks (batch/)
  virtual void pred_file();
  virtual void pred_file_startup(const std::string& img_dir, std::vector<std::string>& names);
  virtual void before_pred_file(const std::string& img_file);
  virtual void after_pred_file(const det_dict& det_dict);
  virtual void pred_file_teardown();
  virtual std::string get_pred_result_text(const det_dict& det_dict, cv::Mat& im_inp);
  virtual std::string get_pred_file_prefix(const det_dict& det_dict, cv::Mat& im_inp,
                                           const std::string& result_text);
  virtual std::vector<std::string> get_summary_text_lines();

  // Results and display (output/)
  virtual std::string get_pred_save_dir();
  virtual void save_img(const det_dict& dets, cv::Mat im_inp, const std::string& im_name,
                        const std::string& suffix);
  virtual void _show_img(const cv::Mat& im_inp, std::optional<std::string> msg = std::nullopt);

  // Report page (report/)
  /// Writes report.html, report_data.js and thumbs/ into `_save_dir` from the run's results.csv,
  /// with thumbnails from img_dir. pred_file calls it at the end of a completed run when the
  /// setting "report" (`report_field`) is "True".
  virtual void write_report_page();

  // One image (prediction/). An absent image is an empty matrix.
  virtual pred_record pred_img(const cv::Mat& im_inp);
  virtual det_dict parse_result(const cv::Mat& predictions);
  virtual det_dict filter_confidence(const det_dict& det_dict);

  /// Whether pred_img and what it calls (init_caffe, parse_result, filter_confidence) are this
  /// library's own, so that a parallel run may predict on worker threads with networks of their
  /// own. The default finds C++ overrides itself; a binding answers for its own overrides.
  virtual bool _own_prediction() const;

  // Attributes, as hosts and derived classes see them.
  std::shared_ptr<model_config> _model_config;
  std::vector<std::string> _model_class;
  value _model_index;
  threshold_map _model_confidence;
  std::shared_ptr<net> _caffe_net;
  std::shared_ptr<transformer> _transformer;
  args _args;
  /// Set by every run of pred_file; absent before the first run.
  std::optional<std::string> _save_dir;

 protected:
  /// Steps 1 to 6 of construction only; `make` runs the option parse afterwards.
  explicit cls_pred(std::shared_ptr<model_config> config);
};

}  // namespace cls_pred
