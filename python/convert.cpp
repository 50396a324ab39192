/*
 * Carries values between Python objects and the library's C++ types in both directions, raising
 * Python exceptions for objects of the wrong type. Text goes through UTF-8 with surrogateescape
 * both ways, so bytes that are not valid UTF-8 survive the round trip. Records are put together
 * from the smaller converters, and incoming tuples pass through exactly, which fixes their length
 * before they are indexed. The calling thread must hold the GIL.
 */
#include "convert.h"

#include <cstdint>

namespace cls_pred_py {
namespace {

std::string type_of(py::handle obj) { return Py_TYPE(obj.ptr())->tp_name; }

bool is_text(py::handle obj) { return PyUnicode_Check(obj.ptr()); }

}  // namespace

py::str to_text(const std::string& s) {
  // A byte that is not UTF-8, such as 0xFF, becomes a lone surrogate, which from_text turns back
  // into the same byte.
  PyObject* o = PyUnicode_DecodeUTF8(s.data(), static_cast<Py_ssize_t>(s.size()), "surrogateescape");
  if (!o) throw py::error_already_set();
  return py::reinterpret_steal<py::str>(o);
}

std::string from_text(py::handle obj, const char* what) {
  if (!is_text(obj)) throw py::type_error(std::string(what) + " must be str, not " + type_of(obj));
  // Fails with Python's own error for surrogates that stand for no byte.
  auto bytes = py::reinterpret_steal<py::object>(PyUnicode_AsEncodedString(obj.ptr(), "utf-8", "surrogateescape"));
  if (!bytes) throw py::error_already_set();
  // Copied by size, so embedded zero characters are kept.
  return std::string(PyBytes_AS_STRING(bytes.ptr()), static_cast<std::size_t>(PyBytes_GET_SIZE(bytes.ptr())));
}

cp::value to_value(py::handle obj) {
  if (obj.is_none()) return {};
  if (is_text(obj)) return from_text(obj, "an option value");
  if (PyFloat_Check(obj.ptr())) return PyFloat_AS_DOUBLE(obj.ptr());
  if (PyIndex_Check(obj.ptr())) {  // int, bool and NumPy's integer scalars
    auto i = py::reinterpret_steal<py::object>(PyNumber_Index(obj.ptr()));
    if (!i) throw py::error_already_set();
    int overflow = 0;
    // Values outside 64 bits set the flag instead of raising, so the error can quote the option
    // value.
    const long long v = PyLong_AsLongLongAndOverflow(i.ptr(), &overflow);
    if (overflow) throw py::value_error("option value " + py::repr(obj).cast<std::string>() + " does not fit in 64 bits");
    return static_cast<std::int64_t>(v);
  }
  // Comes after the integer test, because int has __float__ too and would lose digits above 2^53.
  if (py::hasattr(obj, "__float__")) return obj.cast<double>();  // NumPy's float scalars
  throw py::type_error("an option value must be None, int, float or str, not " + type_of(obj));
}

py::object from_value(const cp::value& v) {
  // The cases follow the order of cp::value's alternatives and must change with it.
  switch (v.index()) {
    case 0: return py::none();
    case 1: return py::int_(std::get<std::int64_t>(v));
    case 2: return py::float_(std::get<double>(v));
    default: return to_text(std::get<std::string>(v));
  }
}

cp::det_dict to_det_dict(py::handle obj, const char* what) {
  if (!PyDict_Check(obj.ptr()) && !py::hasattr(obj, "items"))
    throw py::type_error(std::string(what) + " must be a dict of class name to confidence, not " + type_of(obj));
  cp::det_dict d;
  for (auto item : obj.attr("items")()) {
    auto pair = exactly(item, 2, std::string(what) + "'s items()");
    const std::string name = from_text(pair[0], "a class name");
    if (!PyNumber_Check(pair[1].ptr()) || is_text(pair[1]))
      throw py::type_error("the confidence of class '" + name + "' must be a number, not " + type_of(pair[1]));
    // Narrowed to float, so 0.3 comes back through from_det_dict as about 0.30000001.
    d.set(name, static_cast<float>(pair[1].cast<double>()));
  }
  return d;
}

py::dict from_det_dict(const cp::det_dict& d) {
  py::dict out;
  for (const auto& [name, confidence] : d) out[to_text(name)] = py::float_(confidence);
  return out;
}

py::tuple from_record(const cp::pred_record& r) {
  // None marks a missing result and stays distinct from an empty dict.
  py::object dets = r.result_dets ? py::object(from_det_dict(*r.result_dets)) : py::object(py::none());
  const auto tm = r.tm_pred.values();
  py::tuple times(tm.size());
  for (std::size_t i = 0; i < tm.size(); ++i) times[i] = py::float_(tm[i]);
  return py::make_tuple(dets, times, from_det_dict(r.mark_dets));
}

cp::pred_record to_record(py::handle obj) {
  auto parts = exactly(obj, 3, "pred_img's result (result_dets, tm_pred, mark_dets)");
  cp::pred_record r;
  if (!parts[0].is_none()) r.result_dets = to_det_dict(parts[0], "pred_img's result_dets");
  auto tm = exactly(parts[1], 5, "pred_img's tm_pred");
  // Tuple position i fills field i, so this order is part of the Python interface.
  double* fields[] = {&r.tm_pred.tm_pred_total, &r.tm_pred.tm_init, &r.tm_pred.tm_resize, &r.tm_pred.tm_detect,
                      &r.tm_pred.tm_filter};
  for (std::size_t i = 0; i < 5; ++i) {
    if (!PyNumber_Check(tm[i].ptr()) || is_text(tm[i]))
      throw py::type_error("pred_img's tm_pred holds " + type_of(tm[i]) + ", not a number");
    *fields[i] = tm[i].cast<double>();
  }
  r.mark_dets = to_det_dict(parts[2], "pred_img's mark_dets");
  return r;
}

std::vector<py::object> exactly(py::handle obj, std::size_t n, const std::string& what) {
  // str and bytes are sequences too; without these tests "abc" would pass as three values.
  if (!PySequence_Check(obj.ptr()) || is_text(obj) || PyBytes_Check(obj.ptr()))
    throw py::type_error(what + ": not a sequence of exactly " + std::to_string(n) + " values but " + type_of(obj));
  auto seq = py::reinterpret_borrow<py::sequence>(obj);
  const std::size_t size = seq.size();
  if (size != n)
    throw py::value_error(what + ": not a sequence of exactly " + std::to_string(n) + " values (it has " +
                          std::to_string(size) + ")");
  std::vector<py::object> out;
  for (std::size_t i = 0; i < n; ++i) out.push_back(seq[i]);
  return out;
}

std::vector<std::string> to_texts(py::handle obj, const char* what) {
  // A lone str is iterable, so it would otherwise be read as one text per character.
  if (is_text(obj) || PyBytes_Check(obj.ptr()) || !py::hasattr(obj, "__iter__"))
    throw py::type_error(std::string(what) + " must be a list of str, not " + type_of(obj));
  std::vector<std::string> out;
  for (auto item : obj) out.push_back(from_text(item, what));
  return out;
}

}  // namespace cls_pred_py
