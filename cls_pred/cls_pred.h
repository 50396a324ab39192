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

#include "cls_pred/common/host.h"
#include "cls_pred/common/value.h"
#include "cls_pred/errors.h"
#include "cls_pred/network/net.h"
#include "cls_pred/network/transformer.h"
#include "cls_pred/prediction/det_dict.h"
#include "cls_pred/prediction/records.h"
#include "cls_pred/setup/args.h"
#include "cls_pred/setup/model_config.h"
#include "cls_pred/setup/option_table.h"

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
  static std::shared_ptr<T> make(std::shared_ptr<model_config> config, arg_list args, Extra&&... extra);

  virtual ~cls_pred() = default;
  cls_pred(const cls_pred&) = delete;
  cls_pred& operator=(const cls_pred&) = delete;

  // Settings (setup/)
  /// At construction (through `make`, the object's own): parses `args` (nullopt: the process's
  /// arguments) into `_args`; an override may parse differently. Throws usage_error on bad options.
  virtual void _parse_args(arg_list args = std::nullopt);
  /// Applies each pair with the option's own name; the default skips names `_args` does not have.
  virtual void set_args(const params_dict& params);
  /// Sets one field of `_args`, adding it when new (later reads see it, e.g. the next image).
  virtual void set_arg(const std::string& k, value v);

  // Network (network/)
  /// By pred_file and by every pred_img: loads network and transformer once, then only selects
  /// the device. An override must leave `_caffe_net` and `_transformer` ready for use.
  virtual void init_caffe();

  // Batch run and hooks (batch/)
  /// Classifies every ".jpg" of option img_dir into the reports of `get_pred_save_dir`, calling
  /// the hooks below; the default runs on `jobs` workers when that option is above 1.
  virtual void pred_file();
  /// Once per run, after listing: may reorder `names` in place (never add or remove). Default: nothing.
  virtual void pred_file_startup(const std::string& img_dir, std::vector<std::string>& names);
  /// Before each file is read, with its path; may change options for that file. Default: nothing.
  virtual void before_pred_file(const std::string& img_file);
  /// After each predicted file (not a failed one), with its verdict. Default: nothing.
  virtual void after_pred_file(const det_dict& det_dict);
  /// Once per run, after the last file and before the summary is written. Default: nothing.
  virtual void pred_file_teardown();
  /// For each predicted file: the result text of its rows and marked images. Default: "None"
  /// for an empty verdict, else "Found". `im_inp` is the decoded image and may be drawn on.
  virtual std::string get_pred_result_text(const det_dict& det_dict, cv::Mat& im_inp);
  /// For each predicted file: the prefix of its saved image names. Default: result text and "_".
  virtual std::string get_pred_file_prefix(const det_dict& det_dict, cv::Mat& im_inp,
                                           const std::string& result_text);
  /// At the end of a run: extra lines for the summary (logged and written). Default: none.
  virtual std::vector<std::string> get_summary_text_lines();

  // Results and display (output/)
  /// At the start of each run: the result directory, created; stored in `_save_dir`. Default:
  /// pred_dir joined with the last folder name of img_dir (and the shard's folder in a shard).
  virtual std::string get_pred_save_dir();
  /// For each saved image (when save_img/save_mark is "True"): draws `dets` on `im_inp` (a copy
  /// of its own) and writes `_save_dir`/images_`suffix`/`im_name` as JPEG.
  virtual void save_img(const det_dict& dets, cv::Mat im_inp, const std::string& im_name,
                        const std::string& suffix);
  /// Called only by hosts: prints `msg` to stdout and shows the image in the window "Example"
  /// until a key is pressed. Throws when there is no display.
  virtual void _show_img(const cv::Mat& im_inp, std::optional<std::string> msg = std::nullopt);

  // Report page (report/)
  /// Writes report.html, report_data.js and thumbs/ into `_save_dir` from the run's results.csv,
  /// with thumbnails from img_dir. pred_file calls it at the end of a completed run when the
  /// setting "report" (`report_field`) is "True".
  virtual void write_report_page();

  // One image (prediction/). An absent image is an empty matrix.
  /// By pred_file for each decoded file, or by a host: the verdict, timings and marks of one
  /// image. A missing weights file or an unusable image gives an absent verdict, not an error.
  virtual pred_record pred_img(const cv::Mat& im_inp);
  /// By pred_img for each piece: the network's output row as class name to confidence, one
  /// entry per output in class-list order.
  virtual det_dict parse_result(const cv::Mat& predictions);
  /// By pred_img on the verdict and the last piece: keeps the classes that have a threshold
  /// and reach it; an override may filter otherwise.
  virtual det_dict filter_confidence(const det_dict& det_dict);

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
  /// Construction without the option parse; `make` runs `_parse_args` afterwards.
  explicit cls_pred(std::shared_ptr<model_config> config);

  /// By a parallel run: whether pred_img and what it calls (init_caffe, parse_result,
  /// filter_confidence) are this library's own, so that workers may predict with networks of
  /// their own. The default knows the classes `make` built (it sees their declarations) and
  /// otherwise only this class; a class that routes these operations elsewhere (a language
  /// binding) answers for itself. A wrong yes would run an override on the wrong thread.
  virtual bool _own_prediction() const;

 private:
  friend bool workers_may_predict(const cls_pred& p, int jobs);
  template <typename T>
  static constexpr bool keeps_own_prediction();

  /// Set by `make` from the class it built; absent for objects built otherwise.
  std::optional<bool> own_prediction_;
};

// pred_img and what it calls: the operations a parallel run's workers run on copies of their own
// while every one is the library's. Named once, for the detection below and for hosts.
#define CLS_PRED_PREDICTION_OPERATIONS(X) X(pred_img) X(init_caffe) X(parse_result) X(filter_confidence)

/// The names of pred_img and the operations it calls, as a language binding looks them up.
#define CLS_PRED_NAME_OF(op) #op,
inline constexpr const char* prediction_operations[] = {CLS_PRED_PREDICTION_OPERATIONS(CLS_PRED_NAME_OF)};
#undef CLS_PRED_NAME_OF

namespace detail {

// `&T::op` is a pointer to member of the class that declares the `op` T sees: cls_pred's own
// unless T or a class between replaces it. Where that is ill-formed (T overloads `op`, or hides
// it), the operation counts as replaced.
#define CLS_PRED_KEEPS_OWN(op)                                                                           \
  template <typename T, typename = void>                                                                 \
  struct keeps_own_##op : std::false_type {};                                                            \
  template <typename T>                                                                                  \
  struct keeps_own_##op<T, std::enable_if_t<std::is_same_v<decltype(&T::op), decltype(&cls_pred::op)>>> \
      : std::true_type {};
CLS_PRED_PREDICTION_OPERATIONS(CLS_PRED_KEEPS_OWN)
#undef CLS_PRED_KEEPS_OWN

}  // namespace detail

template <typename T>
constexpr bool cls_pred::keeps_own_prediction() {
#define CLS_PRED_AND_KEEPS_OWN(op) &&detail::keeps_own_##op<T>::value
  return true CLS_PRED_PREDICTION_OPERATIONS(CLS_PRED_AND_KEEPS_OWN);
#undef CLS_PRED_AND_KEEPS_OWN
}
#undef CLS_PRED_PREDICTION_OPERATIONS

template <typename T, typename... Extra>
std::shared_ptr<T> cls_pred::make(std::shared_ptr<model_config> config, arg_list args, Extra&&... extra) {
  static_assert(std::is_base_of_v<cls_pred, T>, "make builds classes derived from cls_pred");
  if constexpr (std::is_same_v<T, cls_pred> && sizeof...(Extra) == 0) {
    return std::make_shared<cls_pred>(std::move(config), std::move(args));
  } else {
    auto p = std::make_shared<T>(std::move(config), std::forward<Extra>(extra)...);
    static_cast<cls_pred&>(*p).own_prediction_ = keeps_own_prediction<T>();
    p->_parse_args(std::move(args));
    return p;
  }
}

}  // namespace cls_pred
