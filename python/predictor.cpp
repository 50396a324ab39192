// The configuration adapter and the trampoline: each virtual call goes to the Python override
// when the object's class has one, with the GIL held only around the call into Python.
#include "predictor.h"

#include "dispatch.h"

namespace cls_pred_py {
namespace {

// The override of `name` in the object's Python class, or an empty function. Needs the GIL.
py::function override_of(const python_predictor* self, const char* name) {
  // The cast selects the base type under which pybind11 looks the object up. get_override also
  // returns nothing when the caller is that very override, so a super() call from Python reaches
  // the library's operation instead of recursing.
  return py::get_override(static_cast<const predictor*>(self), name);
}

/// The Python class's override of `name` when it has one, else the library's operation.
template <typename Python, typename Own>
std::invoke_result_t<Own> dispatch(const python_predictor* self, const char* name, Python&& python, Own&& own) {
  return cls_pred_py::dispatch([&] { return override_of(self, name); }, std::forward<Python>(python),
                               std::forward<Own>(own));
}

}  // namespace

// Emptying the members under the GIL leaves their destructors nothing to release after the guard
// is gone, whichever thread lets go of the configuration last.
python_config::~python_config() {
  py::gil_scoped_acquire gil;
  config = classes = index = confidence = py::object();
}

std::vector<std::string> class_list(py::handle classes) { return to_texts(classes, "get_train_classes' class names"); }

cp::threshold_map thresholds(py::handle confidence) {
  // Anything with an `items` attribute passes, not just a dict.
  if (!py::hasattr(confidence, "items"))
    throw py::type_error("get_model_confidence must return a dict of class name to threshold, not " +
                         std::string(Py_TYPE(confidence.ptr())->tp_name));
  cp::threshold_map out;
  for (auto item : confidence.attr("items")()) {
    auto pair = exactly(item, 2, "get_model_confidence's items()");
    const std::string name = from_text(pair[0], "a class name of get_model_confidence");
    // Checked before the cast so that the error can name the class. An entry 'cat': 0.5 arrives as
    // the pair ('cat', 0.5) and is stored as out["cat"] = 0.5.
    if (!PyNumber_Check(pair[1].ptr()))
      throw py::type_error("the threshold of class '" + name + "' must be a number");
    out[name] = pair[1].cast<double>();
  }
  return out;
}

// An index of an unsupported type becomes a default-constructed value instead of an error. Only
// pybind11's builtin exceptions, such as the TypeError from to_value, are swallowed; an exception
// raised by Python code arrives as error_already_set and passes through.
cp::value loose_value(py::handle index) {
  try {
    return to_value(index);
  } catch (const py::builtin_exception&) {
    return {};
  }
}

// The returned Python object is stored in `classes` before it is converted, so it is kept even if
// the conversion throws. Neither this method nor the two getters after it take the GIL, so the
// caller must hold it.
std::vector<std::string> python_config::get_train_classes() {
  classes = config.attr("get_train_classes")();
  return class_list(classes);
}

cp::value python_config::get_model_index() {
  // `index` keeps the object as Python returned it, even where loose_value gives up on its type.
  index = config.attr("get_model_index")();
  return loose_value(index);
}

cp::threshold_map python_config::get_model_confidence() {
  confidence = config.attr("get_model_confidence")();
  return thresholds(confidence);
}

// At most one of the two lambdas runs, and it finishes before dispatch returns. That is why they
// may capture by reference, here and in the methods below, and why the library branch may move
// `args` although the Python branch reads it too.
void python_predictor::_parse_args(cp::arg_list args) {
  dispatch(
      this, "_parse_args",
      [&](const py::object& f) {
        // None tells an override that no list was given; an empty argument list arrives as an
        // empty Python list.
        py::object list = py::none();
        if (args) {
          py::list l;
          for (const auto& a : *args) l.append(to_text(a));
          list = l;
        }
        call(f, list);
      },
      [&] { predictor::_parse_args(std::move(args)); });
}

void python_predictor::set_args(const cp::params_dict& params) {
  dispatch(
      this, "set_args",
      [&](const py::object& f) {
        // The dict is built for this call, so changes an override makes to it do not reach
        // `params`.
        py::dict d;
        for (const auto& [k, v] : params) d[to_text(k)] = from_value(v);
        call(f, d);
      },
      [&] { predictor::set_args(params); });
}

void python_predictor::set_arg(const std::string& k, cp::value v) {
  dispatch(
      this, "set_arg", [&](const py::object& f) { call(f, to_text(k), from_value(v)); },
      [&] { predictor::set_arg(k, std::move(v)); });
}

void python_predictor::init_caffe() {
  dispatch(
      this, "init_caffe", [](const py::object& f) { call(f); }, [&] { predictor::init_caffe(); });
}

void python_predictor::pred_file() {
  dispatch(
      this, "pred_file", [](const py::object& f) { call(f); }, [&] { predictor::pred_file(); });
}

void python_predictor::pred_file_startup(const std::string& img_dir, std::vector<std::string>& names) {
  dispatch(
      this, "pred_file_startup",
      [&](const py::object& f) {
        py::list list;
        for (const auto& n : names) list.append(to_text(n));
        call(f, to_text(img_dir), list);
        // The same list object is read back, so sorting, adding or removing entries in place takes
        // effect: [b, a] after a sort() gives [a, b]. The override's return value is ignored, so
        // returning sorted(names) changes nothing.
        names = to_texts(list, "pred_file_startup's names");  // reordered in place by the override
      },
      [&] { predictor::pred_file_startup(img_dir, names); });
}

void python_predictor::before_pred_file(const std::string& img_file) {
  dispatch(
      this, "before_pred_file", [&](const py::object& f) { call(f, to_text(img_file)); },
      [&] { predictor::before_pred_file(img_file); });
}

void python_predictor::after_pred_file(const cp::det_dict& det_dict) {
  dispatch(
      this, "after_pred_file", [&](const py::object& f) { call(f, from_det_dict(det_dict)); },
      [&] { predictor::after_pred_file(det_dict); });
}

void python_predictor::pred_file_teardown() {
  dispatch(
      this, "pred_file_teardown", [](const py::object& f) { call(f); }, [&] { predictor::pred_file_teardown(); });
}

std::string python_predictor::get_pred_result_text(const cp::det_dict& det_dict, cv::Mat& im_inp) {
  return dispatch(
      this, "get_pred_result_text",
      [&](const py::object& f) {
        // The array is a view of im_inp's pixels, so what an override draws on it shows in the
        // caller's image. That holds for a matrix that owns its buffer; for borrowed memory
        // to_array hands out a copy, and an empty matrix arrives as None.
        return from_text(call(f, from_det_dict(det_dict), to_array(im_inp)), "get_pred_result_text's result");
      },
      [&] { return predictor::get_pred_result_text(det_dict, im_inp); });
}

std::string python_predictor::get_pred_file_prefix(const cp::det_dict& det_dict, cv::Mat& im_inp,
                                                   const std::string& result_text) {
  return dispatch(
      this, "get_pred_file_prefix",
      [&](const py::object& f) {
        return from_text(call(f, from_det_dict(det_dict), to_array(im_inp), to_text(result_text)),
                         "get_pred_file_prefix's result");
      },
      [&] { return predictor::get_pred_file_prefix(det_dict, im_inp, result_text); });
}

std::vector<std::string> python_predictor::get_summary_text_lines() {
  return dispatch(
      this, "get_summary_text_lines",
      [](const py::object& f) { return to_texts(call(f), "get_summary_text_lines' lines"); },
      [&] { return predictor::get_summary_text_lines(); });
}

std::string python_predictor::get_pred_save_dir() {
  return dispatch(
      this, "get_pred_save_dir", [](const py::object& f) { return from_text(call(f), "get_pred_save_dir's result"); },
      [&] { return predictor::get_pred_save_dir(); });
}

// im_inp is passed by value, but that copies only the matrix header; the pixels stay shared with
// the caller.
void python_predictor::save_img(const cp::det_dict& dets, cv::Mat im_inp, const std::string& im_name,
                                const std::string& suffix) {
  dispatch(
      this, "save_img",
      [&](const py::object& f) { call(f, from_det_dict(dets), to_array(im_inp), to_text(im_name), to_text(suffix)); },
      [&] { predictor::save_img(dets, std::move(im_inp), im_name, suffix); });
}

void python_predictor::_show_img(const cv::Mat& im_inp, std::optional<std::string> msg) {
  // Both arms of the conditional are wrapped as py::object because the operator needs one common
  // type; an absent msg reaches Python as None.
  dispatch(
      this, "_show_img",
      [&](const py::object& f) { call(f, to_array(im_inp), msg ? py::object(to_text(*msg)) : py::object(py::none())); },
      [&] { predictor::_show_img(im_inp, std::move(msg)); });
}

void python_predictor::write_report_page() {
  dispatch(
      this, "write_report_page", [](const py::object& f) { call(f); }, [&] { predictor::write_report_page(); });
}

cp::pred_record python_predictor::pred_img(const cv::Mat& im_inp) {
  // to_record runs inside dispatch's GIL scope because it reads Python objects, and its result is
  // a plain C++ record that can leave that scope.
  return dispatch(
      this, "pred_img", [&](const py::object& f) { return to_record(call(f, to_array(im_inp))); },
      [&] { return predictor::pred_img(im_inp); });
}

cp::det_dict python_predictor::parse_result(const cv::Mat& predictions) {
  return dispatch(
      this, "parse_result",
      [&](const py::object& f) { return to_det_dict(call(f, to_array(predictions)), "parse_result's result"); },
      [&] { return predictor::parse_result(predictions); });
}

cp::det_dict python_predictor::filter_confidence(const cp::det_dict& det_dict) {
  // The override works on a fresh dict and its return value is what counts: one that deletes keys
  // in place must still return the dict.
  return dispatch(
      this, "filter_confidence",
      [&](const py::object& f) { return to_det_dict(call(f, from_det_dict(det_dict)), "filter_confidence's result"); },
      [&] { return predictor::filter_confidence(det_dict); });
}

bool python_predictor::_own_prediction() const {
  // This class's own overrides only forward to the library's; Python's are what count.
  py::gil_scoped_acquire gil;
  // A single override is enough to answer false. A method defined in the object's Python class
  // counts even if it does nothing but call super().
  for (const char* name : cp::prediction_operations)
    if (override_of(this, name)) return false;
  return true;
}

}  // namespace cls_pred_py
