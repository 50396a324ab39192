#pragma once
// How the library calls into Python: take the GIL, look for the host's replacement, call it (and
// take up a log level it changed) or else run the library's own, without the GIL.
#include <type_traits>
#include <utility>

#include "convert.h"
#include "host.h"

namespace cls_pred_py {

/// Calls `f`; an override may change the log level (or configure logging) before it returns.
template <typename... A>
py::object call(const py::handle& f, A&&... a) {
  py::object result = f(std::forward<A>(a)...);
  sync_log_threshold();
  return result;
}

/// `python(f)` under the GIL when `find()` (also under the GIL) gives a function `f`; else
/// `own()` with the GIL released. `python` converts its result to what `own` returns.
template <typename Find, typename Python, typename Own>
std::invoke_result_t<Own> dispatch(Find&& find, Python&& python, Own&& own) {
  {
    py::gil_scoped_acquire gil;
    if (const py::object f = find()) return python(f);
  }
  return own();
}

}  // namespace cls_pred_py
