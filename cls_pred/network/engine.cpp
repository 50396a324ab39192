/*
 * Lists the engines and picks the default one. A non-empty environment value wins over the
 * built-in choice, but must match an entry of the list; opencv_engine depends on the OpenCV
 * version compiled against.
 */
#include "cls_pred/network/engine.h"

#include <algorithm>
#include <cstdlib>

#include <fmt/format.h>
#include <fmt/ranges.h>
#include <opencv2/core/version.hpp>

#include "cls_pred/errors.h"

namespace cls_pred {

const std::vector<std::string>& engine_names() {
  static const std::vector<std::string> names = {"caffe", "onnx", "native"};
  return names;
}

std::string engine_names_text() { return fmt::format("{}", fmt::join(engine_names(), ", ")); }

bool is_engine(const std::string& name) {
  const auto& names = engine_names();
  return std::find(names.begin(), names.end(), name) != names.end();
}

std::string built_in_engine() { return "native"; }

std::string opencv_engine() {
  // OpenCV 5 removed readNetFromCaffe's importer (the function remains and throws).
#if CV_VERSION_MAJOR >= 5
  return "onnx";
#else
  return "caffe";
#endif
}

bool engine_from_environment() {
  const char* env = std::getenv(engine_env);
  // An empty variable counts as unset, as in default_engine, so the two agree on whether an engine
  // was chosen.
  return env && *env;
}

std::string default_engine() {
  const char* env = std::getenv(engine_env);
  if (!env || !*env) return built_in_engine();
  // Checked here because read_values stores the returned name without validating it again.
  if (!is_engine(env))
    throw error(fmt::format("environment variable {} must name an engine ({}), got '{}'", engine_env,
                            engine_names_text(), env));
  return env;
}

}  // namespace cls_pred
