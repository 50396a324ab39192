/*
 * Converts between NumPy arrays and cv::Mat without copying pixels where the layout permits. On
 * the way in, to_mat checks element type and shape, copies an array that cannot be shared, and
 * builds a matrix whose buffer record holds a reference to the array; numpy_allocator drops that
 * reference when the last matrix goes. On the way out, to_array recognises such a matrix by its
 * allocator and makes a view based on the original array, while a capsule keeps other buffers
 * alive. Both directions need the GIL.
 */
#include "ndarray.h"

#include <string>
#include <vector>

namespace cls_pred_py {
namespace {

// Lets a cv::Mat own a reference to the NumPy array whose memory it uses, the way OpenCV's own
// Python binding does, so views and copies of the matrix keep the array alive after the call.
class numpy_allocator : public cv::MatAllocator {
 public:
  cv::UMatData* wrap(py::array array, std::size_t size) const {
    auto* u = new cv::UMatData(this);
    u->data = u->origdata = static_cast<uchar*>(array.mutable_data());
    u->size = size;
    // release() hands the array's reference over to userdata without dropping it; deallocate gives
    // it back.
    u->userdata = array.release().ptr();
    return u;
  }

  // New buffers (a matrix re-created in place) come from OpenCV's own allocator.
  cv::UMatData* allocate(int dims, const int* sizes, int type, void* data, size_t* step,
                         cv::AccessFlag flags, cv::UMatUsageFlags usage) const override {
    return cv::Mat::getStdAllocator()->allocate(dims, sizes, type, data, step, flags, usage);
  }
  bool allocate(cv::UMatData* u, cv::AccessFlag flags, cv::UMatUsageFlags usage) const override {
    return cv::Mat::getStdAllocator()->allocate(u, flags, usage);
  }

  void deallocate(cv::UMatData* u) const override {
    if (!u) return;
    // The last matrix may die on a thread that released the GIL, or after the interpreter ended.
    if (Py_IsInitialized()) {
      py::gil_scoped_acquire gil;
      Py_XDECREF(static_cast<PyObject*>(u->userdata));
    }
    delete u;
  }
};

// There is a single instance because to_array compares allocator addresses to tell NumPy memory
// from OpenCV's.
numpy_allocator& allocator() {
  static numpy_allocator a;
  return a;
}

int depth_of(const py::dtype& dt) {
  const char kind = dt.kind();
  const auto size = dt.itemsize();
  if (kind == 'u' && size == 1) return CV_8U;
  if (kind == 'i' && size == 1) return CV_8S;
  if (kind == 'u' && size == 2) return CV_16U;
  if (kind == 'i' && size == 2) return CV_16S;
  if (kind == 'i' && size == 4) return CV_32S;
  if (kind == 'f' && size == 4) return CV_32F;
  if (kind == 'f' && size == 8) return CV_64F;
  // Reached, for example, by bool (kind 'b') and by int64 (kind 'i' but 8 bytes), which match no
  // line above.
  throw py::type_error("an image or network array cannot hold elements of type " +
                       py::str(static_cast<py::handle>(dt)).cast<std::string>() +
                       " (use uint8, int8, uint16, int16, int32, float32 or float64)");
}

py::dtype dtype_of(int depth) {
  switch (depth) {
    case CV_8U: return py::dtype::of<std::uint8_t>();
    case CV_8S: return py::dtype::of<std::int8_t>();
    case CV_16U: return py::dtype::of<std::uint16_t>();
    case CV_16S: return py::dtype::of<std::int16_t>();
    case CV_32S: return py::dtype::of<std::int32_t>();
    case CV_32F: return py::dtype::of<float>();
    case CV_64F: return py::dtype::of<double>();
    default: throw py::type_error("a matrix of OpenCV depth " + std::to_string(depth) + " has no NumPy type");
  }
}

std::string shape_text(const py::array& a) {
  std::string s = "(";
  for (py::ssize_t i = 0; i < a.ndim(); ++i) s += (i ? ", " : "") + std::to_string(a.shape(i));
  return s + (a.ndim() == 1 ? ",)" : ")");
}

// Rows may be padded, but elements and channels must lie packed, as cv::Mat requires. Read-only
// arrays are copied because hooks may draw on the images they are given.
bool shareable(const py::array& a, int channels) {
  const int flags = a.flags();
  if (!(flags & py::detail::npy_api::NPY_ARRAY_ALIGNED_) || !a.writeable()) return false;
  if (flags & py::array::c_style) return true;
  const auto nd = a.ndim();
  if (nd > 3) return false;
  const auto item = a.itemsize();
  const auto pixel = item * channels;
  if (nd == 3 && a.strides(2) != item) return false;
  // Take uint8 rows of 640 three-channel pixels: pixel is 3 and the row stride 1920. A slice of
  // 100 columns keeps the stride 1920, which is at least 300, and is shared; taking every second
  // column makes strides(1) 6 and forces a copy.
  return a.strides(1) == pixel && a.strides(0) >= a.shape(1) * pixel && a.strides(0) % item == 0;
}

}  // namespace

cv::Mat to_mat(py::handle obj) {
  if (obj.is_none()) return {};
  if (!py::isinstance<py::array>(obj))
    throw py::type_error("an image must be a NumPy array or None, not " +
                         std::string(Py_TYPE(obj.ptr())->tp_name));
  auto a = py::reinterpret_borrow<py::array>(obj);
  const int depth = depth_of(a.dtype());
  const auto nd = a.ndim();
  if (nd < 2) throw py::type_error("an image needs at least two dimensions, not the shape " + shape_text(a));
  const int channels = nd == 3 ? static_cast<int>(a.shape(2)) : 1;
  // Zero channels are refused before the empty test below: shape (0, 5, 3) gives an empty matrix,
  // shape (5, 5, 0) an error.
  if (channels > CV_CN_MAX || channels < 1)
    throw py::type_error("an image has 1 to " + std::to_string(CV_CN_MAX) + " channels, not the shape " +
                         shape_text(a));
  if (a.size() == 0) return {};
  if (!shareable(a, channels))
    a = py::module_::import("numpy").attr("array")(a, py::arg("copy") = true, py::arg("order") = "C");

  // Three dimensions fold into two with multi-channel elements: a packed uint8 array of shape
  // (480, 640, 3) becomes sizes {480, 640}, steps {1920, 3} and type CV_8UC3.
  const int dims = nd == 3 ? 2 : static_cast<int>(nd);
  std::vector<int> sizes(dims);
  std::vector<size_t> steps(dims);
  for (int i = 0; i < dims; ++i) {
    sizes[i] = static_cast<int>(a.shape(i));
    steps[i] = static_cast<size_t>(a.strides(i));
  }
  cv::Mat m(dims, sizes.data(), CV_MAKETYPE(depth, channels), a.mutable_data(), steps.data());
  const std::size_t size = static_cast<std::size_t>(sizes[0]) * steps[0];
  // A matrix built over foreign memory has no buffer record and is not counted. The record must be
  // attached before addref, which does nothing while u is null. A new record counts zero owners,
  // so without addref the first copy to be destroyed would free it while m still uses it.
  m.u = allocator().wrap(a, size);
  m.addref();
  m.allocator = &allocator();
  return m;
}

py::object to_array(const cv::Mat& m) {
  if (m.empty()) return py::none();
  if (!m.u) return to_array(m.clone());  // borrowed memory of unknown lifetime: own a copy

  std::vector<py::ssize_t> shape, strides;
  for (int i = 0; i < m.dims; ++i) {
    shape.push_back(m.size[i]);
    strides.push_back(static_cast<py::ssize_t>(m.step[i]));
  }
  // One channel adds no axis, so an array of shape (h, w, 1) comes back as (h, w).
  if (m.channels() > 1) {
    shape.push_back(m.channels());
    strides.push_back(static_cast<py::ssize_t>(m.elemSize1()));
  }

  py::object base;
  // This asks the buffer's allocator, not m.allocator: a matrix re-created in place keeps the
  // latter but holds OpenCV memory, whose userdata is no array.
  if (m.u->currAllocator == &allocator()) {
    base = py::reinterpret_borrow<py::object>(static_cast<PyObject*>(m.u->userdata));
  } else {
    // The heap copy of the matrix header counts as one more owner of the buffer until NumPy drops
    // the capsule.
    base = py::capsule(new cv::Mat(m), [](void* p) { delete static_cast<cv::Mat*>(p); });
  }
  return py::array(dtype_of(m.depth()), shape, strides, m.data, base);
}

}  // namespace cls_pred_py
