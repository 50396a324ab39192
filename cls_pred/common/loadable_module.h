#pragma once
/// Parts of the library that bring in large trees of libraries (OpenCV's image codecs with GDAL
/// and OpenEXR behind them, its video input with FFmpeg and GStreamer, its windows with Qt) live
/// in modules of their own, loaded on first use, so that a run loads only what it uses.
#include <string>
#include <vector>

namespace cls_pred {

/// The folders searched for a module, in order: each place the build and the installation put
/// the modules relative to the binary that holds this library (found from its own mapping, never
/// from the working folder or the environment), then the installed module folder.
std::vector<std::string> module_dirs();

/// The entry point `symbol` of module `file` (libcls_pred_images.so, ...), loaded once for the
/// process. A module that is missing, cannot load or was built for another version of the
/// library is an error naming it and `purpose`, what it is needed for.
void* module_entry(const std::string& file, const std::string& symbol, const std::string& purpose);

}  // namespace cls_pred

/// What every module exports beside its entry point: the library version it was built with.
#define CLS_PRED_MODULE_VERSION_SYMBOL "cls_pred_module_version"
