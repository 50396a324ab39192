#pragma once
/// Which engine loads a network: "caffe" (OpenCV's own Caffe importer), "onnx" (our Caffe
/// reader, converted to ONNX in memory, then OpenCV's ONNX importer) or "native" (our Caffe
/// reader, then our own forward pass on oneDNN, CPU only). ONNX model files are read by OpenCV's
/// ONNX importer under each.
#include <string>
#include <vector>

namespace cls_pred {

/// The setting (through `set_arg`, absent in a parse) that names the engine; absent or None
/// means default_engine().
inline constexpr const char* engine_field = "engine";
/// The environment variable that changes the default engine of a process (for a whole test
/// run on another engine); a setting given to the predictor wins.
inline constexpr const char* engine_env = "CLS_PRED_ENGINE";

/// The engines, in the order help texts list them.
const std::vector<std::string>& engine_names();
/// "caffe, onnx": the valid values, as error messages list them.
std::string engine_names_text();
/// Whether `name` is one of engine_names().
bool is_engine(const std::string& name);

/// The engine this build takes by default on the CPU: "native". A network it cannot run loads
/// with engine "onnx" instead, and GPU mode with opencv_engine(), unless an engine was chosen.
std::string built_in_engine();
/// OpenCV's engine for GPU mode when none was chosen: "caffe" where the OpenCV it is built
/// against has the Caffe importer, "onnx" where it has not.
std::string opencv_engine();
/// Whether CLS_PRED_ENGINE names the engine (a choice, as a setting is).
bool engine_from_environment();
/// CLS_PRED_ENGINE when set, else built_in_engine(). A value that names no engine is an error
/// naming the variable and the valid values.
std::string default_engine();

}  // namespace cls_pred
