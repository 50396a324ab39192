#pragma once
// Conversions between the library's values and Python objects, and the type casters that make
// pybind11 apply them. Every file of the module includes this header first (one set of casters).
#include <string>
#include <vector>

#include <pybind11/pybind11.h>
#include <pybind11/stl.h>

#include "cls_pred/cls_pred.h"
#include "ndarray.h"

namespace cls_pred_py {

namespace py = pybind11;
namespace cp = cls_pred;
using predictor = cp::cls_pred;

/// Text both ways with the file-system convention (surrogateescape), so paths that are not
/// UTF-8 survive the trip like os.listdir's names do.
py::str to_text(const std::string& s);
std::string from_text(py::handle obj, const char* what);

/// None, int, float or str; bool counts as int as in Python. Anything else is a TypeError.
cp::value to_value(py::handle obj);
py::object from_value(const cp::value& v);

/// A mapping of class name (str) to confidence (number); TypeError naming `what` otherwise.
cp::det_dict to_det_dict(py::handle obj, const char* what);
py::dict from_det_dict(const cp::det_dict& d);

/// The prediction record as a tuple (result_dets or None, (5 floats), mark_dets), and back.
py::tuple from_record(const cp::pred_record& r);
cp::pred_record to_record(py::handle obj);

/// The elements of a sequence of exactly `n` values: TypeError when `obj` is no sequence,
/// ValueError when the count differs. `what` names the producer in the message.
std::vector<py::object> exactly(py::handle obj, std::size_t n, const std::string& what);

/// A sequence of str (not a str itself), element by element.
std::vector<std::string> to_texts(py::handle obj, const char* what);

}  // namespace cls_pred_py

namespace pybind11::detail {

template <>
struct type_caster<cls_pred::value> {
  PYBIND11_TYPE_CASTER(cls_pred::value, const_name("None | int | float | str"));
  bool load(handle src, bool) {
    value = cls_pred_py::to_value(src);
    return true;
  }
  static handle cast(const cls_pred::value& v, return_value_policy, handle) {
    return cls_pred_py::from_value(v).release();
  }
};

template <>
struct type_caster<cls_pred::det_dict> {
  PYBIND11_TYPE_CASTER(cls_pred::det_dict, const_name("dict[str, float]"));
  bool load(handle src, bool) {
    value = cls_pred_py::to_det_dict(src, "a detection dictionary");
    return true;
  }
  static handle cast(const cls_pred::det_dict& d, return_value_policy, handle) {
    return cls_pred_py::from_det_dict(d).release();
  }
};

template <>
struct type_caster<cv::Mat> {
  PYBIND11_TYPE_CASTER(cv::Mat, const_name("numpy.ndarray | None"));
  bool load(handle src, bool) {
    value = cls_pred_py::to_mat(src);
    return true;
  }
  static handle cast(const cv::Mat& m, return_value_policy, handle) { return cls_pred_py::to_array(m).release(); }
};

}  // namespace pybind11::detail
