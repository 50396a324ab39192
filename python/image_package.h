#pragma once
// The module attributes resize_image, split_image and crop_image, and the routing that lets a
// host replace them (or their operations) and have pred_img call the replacement.
#include <pybind11/pybind11.h>

namespace cls_pred_py {

namespace py = pybind11;

/// Binds the three attributes on `module` and points the library's image package at them.
void bind_image_package(py::module_& module);
/// Gives the library its own operations back and drops every Python reference it held.
void unbind_image_package();

}  // namespace cls_pred_py
