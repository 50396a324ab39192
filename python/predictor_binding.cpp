// The class `cls_pred` with every operation under its own name and parameter names, in the
// class's order, and the attributes; plus the types of `_args`, `_caffe_net` and `_transformer`.
#include "host.h"
#include "predictor.h"

namespace cls_pred_py {
namespace {

using synced = py::call_guard<log_sync>;
using synced_nogil = py::call_guard<log_sync, py::gil_scoped_release>;

// The cast is unchecked, so the object must really be a python_predictor. The factory in
// bind_predictor creates that type for plain `cls_pred` instances as well as for Python
// subclasses, and the attribute accessors rely on it to reach the configuration adapter.
python_predictor& self_of(predictor& p) { return static_cast<python_predictor&>(p); }

// None is the absent image and an array that is no usable image (too few dimensions, an element
// type OpenCV lacks) an unusable one: the library reports both by value ("incorrect image!").
// Anything else (a path, a list) is the caller's mistake.
cv::Mat image_or_absent(py::handle im) {
  // This check stays outside the try below, whose handler would otherwise swallow its type_error
  // and turn a caller's mistake into an absent image. A str argument, for example, ends the
  // message with "not str".
  if (!im.is_none() && !py::isinstance<py::array>(im))
    throw py::type_error("pred_img: im_inp must be an image (a NumPy array, as cv2.imread gives it) or None, not " +
                         std::string(Py_TYPE(im.ptr())->tp_name));
  try {
    return to_mat(im);
  } catch (const py::type_error&) {
    // An empty cv::Mat stands for the unusable array, so pred_img still runs and reports it. The
    // handler takes py::type_error alone; other exceptions from the conversion reach the caller.
    return {};
  }
}

// None of the three types gets a constructor, so Python code obtains instances from a predictor's
// attributes and not by calling the type.
void bind_types(py::module_& m) {
  py::class_<cp::args>(m, "Namespace", "The option set: one field per destination name, open to new fields.")
      .def("__getattr__",
           [](const cp::args& a, const std::string& name) {
             // Python calls `__getattr__` only after ordinary lookup has failed. The error must be
             // an AttributeError, because hasattr() and getattr() with a default recognise a
             // missing field by that type.
             if (!a.has(name)) throw py::attribute_error("'Namespace' object has no attribute '" + name + "'");
             return from_value(a.get(name));
           })
      .def("__setattr__", [](cp::args& a, const std::string& name, py::handle v) { a.set(name, to_value(v)); })
      .def("__contains__", &cp::args::has)
      .def("__dir__",
           [](const cp::args& a) {
             py::list names;
             for (const auto& f : a.fields()) names.append(to_text(f.first));
             return names;
           })
      .def("__repr__", &cp::args::to_string);

  // The shared_ptr holder lets Python references share ownership of a network with C++ code.
  py::class_<cp::net, std::shared_ptr<cp::net>>(m, "Net", "The loaded network: input blob 'data', output blob 'prob'.")
      .def_property_readonly("input_shape", [](const cp::net& n) { return py::tuple(py::cast(n.input_shape())); })
      .def(
          "forward",
          [](cp::net& n, const cv::Mat& input) {
            // Declared outside the inner block so that the result outlives the GIL release: the
            // pass runs without the GIL, and the array is built once it is held again.
            cv::Mat out;
            {
              py::gil_scoped_release nogil;
              out = n.forward(input);
            }
            // Creating a NumPy array touches Python objects, so this must stay after the block
            // that released the GIL.
            return to_array(out);
          },
          synced(), py::arg("input"), "One forward pass of a 1 x 3 x N x N float32 blob; returns 'prob'.");

  py::class_<cp::transformer, std::shared_ptr<cp::transformer>>(m, "Transformer",
                                                                "Input transformer of the blob 'data'.")
      .def_property_readonly("input_shape",
                             [](const cp::transformer& t) { return py::tuple(py::cast(t.input_shape())); })
      .def_property_readonly("mean",
                             [](const cp::transformer& t) -> py::object {
                               // A transformer without a mean reads as None, so callers must test
                               // for it before indexing; otherwise the three components come back
                               // as a new tuple.
                               if (!t.mean()) return py::none();
                               const auto& v = *t.mean();
                               return py::make_tuple(v[0], v[1], v[2]);
                             })
      .def(
          "preprocess",
          [](const cp::transformer& t, const std::string& name, const cv::Mat& image) {
            cv::Mat blob;
            {
              py::gil_scoped_release nogil;
              blob = t.preprocess(name, image);
            }
            // Integer indexing in NumPy drops the axis and returns a view, so a 1 x 3 x 32 x 32
            // blob becomes 3 x 32 x 32 without another copy of the pixels.
            return to_array(blob).attr("__getitem__")(0);  // 3 x N x N: the blob without its batch axis
          },
          synced(), py::arg("name"), py::arg("image"),
          "H x W x 3 uint8 image to a 3 x H x W float32 array, minus the mean.");
}

}  // namespace

// Call guards are built from left to right and destroyed in reverse. Under synced_nogil the
// log_sync guard therefore starts before the GIL is released and ends after it is taken back;
// swapping the two would run it without the GIL.
void bind_predictor(py::module_& m) {
  // Goes first so that pybind11 already knows these types when it generates the signatures of the
  // predictor's members, and shows their Python names there instead of C++ ones.
  bind_types(m);

  // python_predictor is registered as the trampoline of predictor, which is what lets C++ virtual
  // calls reach Python overrides. dynamic_attr gives plain instances a `__dict__` too, so hosts
  // can attach attributes without deriving a class.
  py::class_<predictor, python_predictor, std::shared_ptr<predictor>> cls(
      m, "cls_pred", py::dynamic_attr(),
      "The predictor: a trained Caffe classification network applied to images and image directories.\n\n"
      "Derive from it and override any operation or hook: the library calls every one through the\n"
      "object, so its own callers (pred_file, pred_img) call the override. A run on several workers\n"
      "(option jobs) predicts in parallel only while pred_img, init_caffe, parse_result and\n"
      "filter_confidence are the library's own; hooks are always called on the calling thread.");

  // Construction in two phases: the configuration in C++, then `_parse_args` through the Python
  // object so that a subclass's override is the one construction calls.
  cls.def(py::init([](py::object config, py::object) {
            // The second argument is accepted but not used here, as parsing belongs to the second
            // phase. Returning the trampoline type even for the base class is what makes the cast
            // in self_of valid.
            return new python_predictor(std::make_shared<python_config>(std::move(config)));
          }),
          py::arg("config"), py::arg("args"));
  // Fetched before the attribute is replaced below; read afterwards, it would be the wrapper
  // itself and construction would recurse. The lambda captures it by value, which keeps the
  // original constructor alive.
  py::object build = cls.attr("__init__");
  cls.attr("__init__") = py::cpp_function(
      [build](py::detail::value_and_holder& v_h, py::object config, py::object args) {
        // A constructor of pybind11's own kind (as py::init makes them): it gets the instance's
        // holder slot, which `build` fills.
        py::handle self(reinterpret_cast<PyObject*>(v_h.inst));
        // Has to finish before the parse, since it creates the C++ object that `_parse_args` works
        // on. If reading the configuration raises, the parse is not reached.
        build(self, config, args);
        // The original object is passed on, None included, so an override sees just what the
        // caller gave and the conversion happens only in the bound method below.
        self.attr("_parse_args")(args);
      },
      py::name("__init__"), py::is_method(cls), py::detail::is_new_style_constructor(), py::arg("config"),
      py::arg("args"),
      "Takes classes, model index and thresholds from `config` (in that order), then parses `args`\n"
      "(a list of str, or None for sys.argv[1:]).");

  cls.def(
         "_parse_args",
         [](predictor& p, py::handle args) {
           cp::arg_list list;
           // None leaves `list` default-constructed. Any other value is converted before the
           // predictor is called, so a conversion error leaves `_args` as it was.
           if (!args.is_none()) list = to_texts(args, "args");
           p._parse_args(std::move(list));
         },
         synced(), py::arg("args") = py::none(),
         "At construction: parses `args` (a list of str; None: sys.argv[1:]) into `_args`. An override\n"
         "may parse differently. A bad option raises SystemExit(2) after printing the usage, as argparse does.")
      .def(
          "set_args",
          [](predictor& p, py::handle params_dict) {
            // Pairs before a bad one stay applied, as when they are set one by one.
            cp::params_dict pairs;
            // Holds a conversion error until the pairs collected before it have been applied.
            std::exception_ptr failure;
            try {
              // py::dict uses an existing dict as it is and otherwise converts as Python's dict()
              // does. It sits inside the try, so an argument that cannot become a dict leads to an
              // empty set_args call and then the error.
              for (auto item : py::dict(py::reinterpret_borrow<py::object>(params_dict))) {
                const std::string name = from_text(item.first, "an option name");
                // The value of an unknown name is not converted, so an object with no option
                // equivalent raises nothing under a name that is going to be skipped. The name
                // itself must still be text.
                pairs.emplace_back(name, p._args.has(name) ? to_value(item.second) : cp::value{});
              }
            } catch (...) {
              // The loop ends here: if the second of three values fails to convert, the first is
              // applied and the third is not looked at.
              failure = std::current_exception();
            }
            p.set_args(pairs);
            // Rethrown only after set_args has returned; if set_args throws, its own exception is
            // the one the caller sees.
            if (failure) std::rethrow_exception(failure);
          },
          synced(), py::arg("params_dict"),
          "Applies each option name -> value of the dict in order; names `_args` does not have are skipped.")
      .def(
          "set_arg",
          [](predictor& p, py::handle k, py::handle v) { p.set_arg(from_text(k, "an option name"), to_value(v)); },
          synced(), py::arg("k"), py::arg("v"),
          "Sets the field `k` of `_args` to `v` (None, int, float or str), adding it when new; later reads\n"
          "(the next image) see it. A value of the wrong type for the option raises TypeError.")
      .def("init_caffe", &predictor::init_caffe, synced_nogil(),
           "By pred_file and by every pred_img: loads the network and its transformer on the first call,\n"
           "then only selects the device. An override must leave `_caffe_net` and `_transformer` ready.")
      .def("pred_file", &predictor::pred_file, synced_nogil(),
           "Classifies every .jpg of option img_dir into summary.txt, tm.csv, detail.csv and results.csv in\n"
           "get_pred_save_dir(), calling the hooks below; on `jobs` workers when that option is above 1.")
      .def(
          "pred_file_startup",
          [](predictor& p, const std::string& img_dir, py::handle names) {
            // The hook works on a C++ copy, so if it throws, the caller's list keeps its old
            // order.
            auto list = to_texts(names, "names");
            p.pred_file_startup(img_dir, list);
            py::list reordered;
            for (const auto& n : list) reordered.append(to_text(n));
            // The end index is clipped to the length, so the slice covers the whole list and the
            // caller's own list object is changed in place. A sequence without slice assignment,
            // such as a tuple, raises the Python error.
            if (PySequence_SetSlice(names.ptr(), 0, PY_SSIZE_T_MAX, reordered.ptr()) != 0) throw py::error_already_set();
          },
          synced(), py::arg("img_dir"), py::arg("names"),
          "Once per run, after listing img_dir: may reorder the list `names` in place (never add or\n"
          "remove). Default: nothing.")
      .def("before_pred_file", &predictor::before_pred_file, synced(), py::arg("img_file"),
           "Before each file is read, with its path; may change options for that file (set_arg).\n"
           "Default: nothing.")
      .def("after_pred_file", &predictor::after_pred_file, synced(), py::arg("det_dict"),
           "After each predicted file (not a failed one), with its verdict as a dict of class name to\n"
           "confidence. Default: nothing.")
      .def("pred_file_teardown", &predictor::pred_file_teardown, synced(),
           "Once per run, after the last file and before the summary is written. Default: nothing.")
      .def("get_pred_result_text", &predictor::get_pred_result_text, synced(), py::arg("det_dict"), py::arg("im_inp"),
           "For each predicted file: the result text (str) of its rows and marked images. Default: 'None'\n"
           "for an empty verdict, else 'Found'. `im_inp` is the decoded image and may be drawn on.")
      .def("get_pred_file_prefix", &predictor::get_pred_file_prefix, synced(), py::arg("det_dict"),
           py::arg("im_inp"), py::arg("result_text"),
           "For each predicted file: the prefix (str) of its saved image names. Default: the result\n"
           "text and '_'.")
      .def("get_summary_text_lines", &predictor::get_summary_text_lines, synced(),
           "At the end of a run: extra lines (a list of str) for the summary, logged and written.\n"
           "Default: none.")
      .def("get_pred_save_dir", &predictor::get_pred_save_dir, synced_nogil(),
           "At the start of each run: the result directory (str), created; the run stores it in\n"
           "`_save_dir`. Default: pred_dir joined with the last folder name of img_dir (and the shard's\n"
           "folder in a shard).")
      .def("save_img", &predictor::save_img, synced_nogil(), py::arg("dets"), py::arg("im_inp"), py::arg("im_name"),
           py::arg("suffix"),
           "For each saved image (option save_img or save_mark 'True'): draws `dets` on `im_inp` (a copy\n"
           "of its own) and writes <_save_dir>/images_<suffix>/<im_name> as JPEG.")
      .def("write_report_page", &predictor::write_report_page, synced_nogil(),
           "At the end of a completed run when the option report is 'True' (or called by a host after a\n"
           "run): writes report.html, report_data.js and thumbs/ into `_save_dir` from its results.csv.\n"
           "An override may add to the page's folder or write another; calling the base writes the page.")
      .def(
          "pred_img",
          [](predictor& p, py::handle im_inp) {
            // Converted while the GIL is still held, as this inspects Python objects and may
            // raise.
            const cv::Mat image = image_or_absent(im_inp);
            cp::pred_record r;
            {
              py::gil_scoped_release nogil;
              r = p.pred_img(image);
            }
            // The result tuple consists of Python objects, so it is built after the inner block
            // has taken the GIL back.
            return from_record(r);
          },
          synced(), py::arg("im_inp"),
          "By pred_file for each decoded file, or by a host: classifies one image (a NumPy array as\n"
          "cv2.imread gives it; None is the absent image). Returns (result_dets or None,\n"
          "(tm_pred_total, tm_init, tm_resize, tm_detect, tm_filter), mark_dets). A missing weights file\n"
          "or an unusable image logs an error and gives None, not an exception; anything that is not an\n"
          "array or None raises TypeError. An override returns such a tuple.")
      .def("parse_result", &predictor::parse_result, synced(), py::arg("predictions"),
           "By pred_img for each piece: the network's output row (a NumPy array) as a dict of class name\n"
           "to confidence, one entry per output in class-list order.")
      .def("filter_confidence", &predictor::filter_confidence, synced(), py::arg("det_dict"),
           "By pred_img on the verdict and on the last piece: keeps the classes that have a threshold and\n"
           "reach it. An override may filter otherwise and returns the dict.")
      .def(
          "_show_img",
          [](predictor& p, const cv::Mat& im_inp, std::optional<std::string> msg) {
            // The library writes its line to the process's stdout; what Python buffered comes first.
            py::module_::import("sys").attr("stdout").attr("flush")();
            // Released only after the flush, which is a Python call. The window waits for a key,
            // and holding the GIL meanwhile would stop the other Python threads.
            py::gil_scoped_release nogil;
            p._show_img(im_inp, std::move(msg));
          },
          synced(), py::arg("im_inp"), py::arg("msg") = py::none(),
          "Called only by hosts: prints `msg` to stdout and shows the image in the window 'Example' until\n"
          "a key is pressed. Raises when there is no display.");

  // Assigning replaces the kept object only; classes, index and thresholds are not read again from
  // the new configuration.
  cls.def_property(
         "_model_config", [](predictor& p) { return self_of(p).config().config; },
         [](predictor& p, py::object v) { self_of(p).config().config = std::move(v); })
      .def_property(
          "_model_class", [](predictor& p) { return self_of(p).config().classes; },
          [](predictor& p, py::object v) {
            // Conversion comes first: if it raises, both the C++ list and the kept object stay
            // unchanged. The C++ side holds its own strings, so after assigning ["a", "b"],
            // appending "c" to that Python list has no effect here until it is assigned again.
            p._model_class = class_list(v);
            self_of(p).config().classes = std::move(v);
          })
      .def_property(
          "_model_index", [](predictor& p) { return self_of(p).config().index; },
          [](predictor& p, py::object v) {
            // The two sides may differ: an index of another type is None for the library, while
            // Python reads back the very object it assigned.
            p._model_index = loose_value(v);
            self_of(p).config().index = std::move(v);
          })
      .def_property(
          "_model_confidence", [](predictor& p) { return self_of(p).config().confidence; },
          [](predictor& p, py::object v) {
            // As with the classes, the map is built before the object is moved away, and later
            // changes inside the assigned dict do not reach it.
            p._model_confidence = thresholds(v);
            self_of(p).config().confidence = std::move(v);
          })
      .def_readonly("_caffe_net", &predictor::_caffe_net)
      .def_readonly("_transformer", &predictor::_transformer)
      .def_property(
          "_args", [](predictor& p) -> cp::args& { return p._args; },
          [](predictor& p, const cp::args& a) { p._args = a; }, py::return_value_policy::reference_internal)
      .def_property(
          "_save_dir",
          [](predictor& p) {
            // Until a directory is stored the attribute behaves as missing, so hasattr() gives
            // False instead of the read yielding None.
            if (!p._save_dir) throw py::attribute_error("'cls_pred' object has no attribute '_save_dir'");
            return to_text(*p._save_dir);
          },
          [](predictor& p, const std::string& v) { p._save_dir = v; });
}

}  // namespace cls_pred_py
