/*
 * Routes the library's resize, split and crop through Python, so that a host which rebinds them on
 * the module has its own versions called. Binding creates three submodules, remembers their
 * original functions in `state` and points the library's image_ops at the dispatching functions
 * here. Each dispatch compares the function bound now with the remembered one: for the same object
 * the C++ operation runs directly, otherwise the replacement is called and its result checked and
 * converted. Unbinding must run while Python still works, since it drops references.
 */
#include "image_package.h"

#include "cls_pred/prediction/image_package.h"
#include "dispatch.h"

namespace cls_pred_py {
namespace {

namespace ri = cp::resize_image;
namespace si = cp::split_image;
namespace ci = cp::crop_image;

// The module and the operations it was loaded with; the GIL guards both.
struct package_state {
  py::object module;
  py::object resize, split, crop;
};
// Non-null only between bind_image_package and unbind_image_package; replaced() dereferences it
// and so may run only within that span.
package_state* state = nullptr;

// The operation the host has bound now, or an empty object while it is still the module's own
// (then the library calls its own directly, without a round trip through Python).
py::object replaced(const char* attribute, const char* operation, const py::object& own) {
  // Both attributes are looked up afresh on every call, so rebinding either the whole submodule or
  // just its function takes effect at the next operation.
  py::object f = state->module.attr(attribute).attr(operation);
  // Identity decides, so a host's object that merely re-exports the original function still counts
  // as the module's own.
  if (f.is(own)) return py::object();
  return f;
}

std::vector<cv::Mat> images(py::handle list, const std::string& what) {
  if (!py::hasattr(list, "__iter__")) throw py::type_error(what + " must be a list of images");
  std::vector<cv::Mat> out;
  for (auto item : list) {
    // to_mat would turn None into an empty matrix, so None is refused here with a message naming
    // the producer.
    if (item.is_none()) throw py::type_error(what + " holds None instead of an image");
    out.push_back(to_mat(item));
  }
  return out;
}

ri::resize_result resize(const cv::Mat& image, int w, int h, double scale) {
  return dispatch([] { return replaced("resize_image", "resize", state->resize); },
                  [&](const py::object& f) -> ri::resize_result {
                    auto values = exactly(call(f, to_array(image), w, h, scale), 3,
                                          "resize_image.resize's result (image, scale_w, scale_h)");
                    // This covers None only: an array with zero rows still becomes an empty
                    // matrix.
                    if (values[0].is_none()) throw py::type_error("resize_image.resize returned None instead of an image");
                    return {to_mat(values[0]), values[1].cast<double>(), values[2].cast<double>()};
                  },
                  [&] { return ri::resize(image, w, h, scale); });
}

si::split_result split(const cv::Mat& image, int num, int kernel, int pad) {
  return dispatch([] { return replaced("split_image", "split", state->split); },
                  [&](const py::object& f) -> si::split_result {
                    // Both elements must be present although only the first is read; a one-element
                    // tuple raises ValueError.
                    auto values = exactly(call(f, to_array(image), num, kernel, pad), 2,
                                          "split_image.split's result (parts, rects)");
                    return {images(values[0], "split_image.split's parts"), {}};  // the rectangles are not used
                  },
                  [&] { return si::split(image, num, kernel, pad); });
}

ci::crop_result crop(const cv::Mat& image, const std::string& type, int x, int y, int w, int h, int r, int num) {
  return dispatch([] { return replaced("crop_image", "crop", state->crop); },
                  [&](const py::object& f) -> ci::crop_result {
                    auto values = exactly(call(f, to_array(image), to_text(type), x, y, w, h, r, num), 2,
                                          "crop_image.crop's result (crops, boxes)");
                    return {images(values[0], "crop_image.crop's crops"), {}};  // the boxes are not used
                  },
                  [&] { return ci::crop(image, type, x, y, w, h, r, num); });
}

py::list mats(const std::vector<cv::Mat>& v) {
  py::list out;
  for (const auto& m : v) out.append(to_array(m));
  return out;
}

py::tuple rect(const cv::Rect& r) { return py::make_tuple(r.x, r.y, r.width, r.height); }

}  // namespace

void bind_image_package(py::module_& module) {
  auto r = module.def_submodule("resize_image", "The image package's resize (library's own)");
  r.def(
      "resize",
      [](const cv::Mat& im, int resize_w, int resize_h, double resize_scale) {
        // The GIL is free only inside this lambda and is back before to_array builds Python
        // objects from the result. It calls ri::resize rather than the dispatching resize above,
        // so a replacement can wrap this function without being called again by it.
        auto res = [&] {
          py::gil_scoped_release nogil;
          return ri::resize(im, resize_w, resize_h, resize_scale);
        }();
        return py::make_tuple(to_array(res.image), res.scale_w, res.scale_h);
      },
      py::call_guard<log_sync>(), py::arg("im"), py::arg("resize_w"), py::arg("resize_h"), py::arg("resize_scale"),
      "(image, scale_w, scale_h): a target width and/or height (-1 for none), or else a scale");

  auto s = module.def_submodule("split_image", "The image package's split (library's own)");
  s.def(
      "split",
      [](const cv::Mat& im, int splits_num, int splits_kernel, int splits_pad) {
        auto res = [&] {
          py::gil_scoped_release nogil;
          return si::split(im, splits_num, splits_kernel, splits_pad);
        }();
        py::list rects;
        for (const auto& rc : res.rects) rects.append(rect(rc));
        return py::make_tuple(mats(res.parts), rects);
      },
      py::call_guard<log_sync>(), py::arg("im"), py::arg("splits_num"), py::arg("splits_kernel"),
      py::arg("splits_pad"), "(parts, rects): strips along the longer side, rects as (x, y, w, h)");

  auto c = module.def_submodule("crop_image", "The image package's crop (library's own)");
  c.def(
      "crop",
      [](const cv::Mat& im, const std::string& crop_type, int crop_x, int crop_y, int crop_w, int crop_h,
         int crop_r, int crop_num) {
        auto res = [&] {
          py::gil_scoped_release nogil;
          return ci::crop(im, crop_type, crop_x, crop_y, crop_w, crop_h, crop_r, crop_num);
        }();
        py::list boxes;
        for (const auto& b : res.boxes)
          boxes.append(py::make_tuple(b.rect.x, b.rect.y, b.rect.width, b.rect.height, b.mirrored));
        return py::make_tuple(mats(res.crops), boxes);
      },
      py::call_guard<log_sync>(), py::arg("im"), py::arg("crop_type"), py::arg("crop_x"), py::arg("crop_y"),
      py::arg("crop_w"), py::arg("crop_h"), py::arg("crop_r"), py::arg("crop_num"),
      "(crops, boxes): none, rect, center or multi crops, boxes as (x, y, w, h, mirrored)");

  // Taken during binding, before the host can rebind anything, so these are the originals that
  // replaced() compares against.
  state = new package_state{module, r.attr("resize"), s.attr("split"), c.attr("crop")};
  auto& ops = cp::image_ops();
  ops.resize = resize;
  ops.split = split;
  ops.crop = crop;
  // A parallel run's workers may predict only while no operation is replaced.
  ops.forwards_to_own = [] {
    // `state` is read only after the GIL is taken, because the GIL guards it; a null state answers
    // false.
    py::gil_scoped_acquire gil;
    return state && !replaced("resize_image", "resize", state->resize) && !replaced("split_image", "split", state->split) &&
           !replaced("crop_image", "crop", state->crop);
  };
}

void unbind_image_package() {
  // The library gets its own operations back first, so that image_ops no longer leads to functions
  // that use `state` once it is deleted. The delete drops four Python references, so the caller
  // must hold the GIL.
  cp::image_ops() = cp::image_package{};
  delete state;
  state = nullptr;
}

}  // namespace cls_pred_py
