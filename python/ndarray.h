#pragma once
// Images and network arrays between NumPy and cv::Mat, sharing memory where the layout allows.
#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>

#include <opencv2/core.hpp>

namespace cls_pred_py {

namespace py = pybind11;

/// None gives an empty matrix. An array of 2 dimensions is rows x columns, of 3 rows x columns x
/// channels, of more a plain n-dimensional matrix. The matrix shares the array's memory and keeps
/// the array alive; an array it cannot share (strided, read-only) is copied first. Anything else,
/// or an element type OpenCV lacks (int64, bool, ...), throws py::type_error.
cv::Mat to_mat(py::handle obj);

/// The inverse of to_mat: an empty matrix gives None; otherwise an array over the matrix's memory
/// that keeps it alive (a view into the original array when the matrix came from one).
py::object to_array(const cv::Mat& m);

}  // namespace cls_pred_py
