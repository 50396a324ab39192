// Load entry of the Python module `cls_pred`: prepares the process the way the predictor's hosts
// expect (search path, GLOG_minloglevel, sys.argv), then registers the class. Neither a Python
// Caffe binding (the network runtime is native) nor `Classifier` (nothing uses it) is loaded.
#include "cls_pred/setup/search_path.h"
#include "convert.h"
#include "host.h"
#include "image_package.h"
#include "predictor.h"

namespace {

using namespace cls_pred_py;

void translate_library_errors(std::exception_ptr p) {
  try {
    std::rethrow_exception(p);
  } catch (const cp::usage_error& e) {
    // As argparse does: usage and error to stderr and status 2, or the help to stdout and 0.
    auto sys = py::module_::import("sys");
    sys.attr(e.exit_code() == 0 ? "stdout" : "stderr").attr("write")(to_text(e.text()));
    PyErr_SetObject(PyExc_SystemExit, py::int_(e.exit_code()).ptr());
  } catch (const cp::option_type_error& e) {
    PyErr_SetString(PyExc_TypeError, e.what());
  } catch (const cp::error& e) {
    PyErr_SetString(PyExc_RuntimeError, e.what());
  }
}

}  // namespace

PYBIND11_MODULE(cls_pred, m) {
  m.doc() =
      "Batch image classifier for trained Caffe classification networks.\n\n"
      "The class cls_pred is the predictor: cls_pred(config, args) with a model configuration (its\n"
      "get_train_classes, get_model_index and get_model_confidence) and a list of options, then\n"
      "pred_file() for the directory img_dir or pred_img(image) for one image. Its resize, split and\n"
      "crop come from resize_image, split_image and crop_image, which a host may replace. Loading needs\n"
      "CAFFE_BVLC (bound as caffe_home); log lines go to the root logger of `logging`.";
  m.attr("__version__") = CLS_PRED_VERSION;

  auto logging = py::module_::import("logging");
  auto sys = py::module_::import("sys");
  auto os = py::module_::import("os");
  m.attr("logging") = logging;
  m.attr("sys") = sys;
  m.attr("os") = os;
  m.attr("time") = py::module_::import("time");

  py::object home = os.attr("environ").attr("get")("CAFFE_BVLC");
  if (home.is_none())
    throw py::import_error(
        "cls_pred: the environment variable CAFFE_BVLC is not set; set it to the root folder of the Caffe "
        "installation (its 'python' folder is put first on sys.path), e.g. CAFFE_BVLC=/opt/caffe");
  m.attr("caffe_home") = home;

  // Another Caffe build's folders must not shadow this one: rebuilt in place, so every holder of
  // sys.path sees the new list.
  py::list path;
  for (const auto& entry : cp::caffe_search_path(from_text(home, "CAFFE_BVLC"), to_texts(sys.attr("path"), "sys.path")))
    path.append(to_text(entry));
  if (PySequence_SetSlice(sys.attr("path").ptr(), 0, PY_SSIZE_T_MAX, path.ptr()) != 0) throw py::error_already_set();

  os.attr("environ")["GLOG_minloglevel"] = "3";

  m.attr("np") = py::module_::import("numpy");
  bind_image_package(m);

  // Parsing sys.argv needs a list; an empty one is the host's choice and stays.
  if (!py::hasattr(sys, "argv")) {
    py::list argv;
    argv.append("");
    sys.attr("argv") = argv;
  }

  py::register_exception_translator(translate_library_errors);
  install_host();
  py::module_::import("atexit").attr("register")(py::cpp_function([] {
    unbind_image_package();
    uninstall_host();
  }));

  bind_predictor(m);
}
