#pragma once
/// Settings for networks published with their own preprocessing, set through `set_arg` (absent
/// in a parse, so a run without them keeps the fixed pipeline: BGR, per-channel mean, no scale,
/// output "prob", ".jpg" files). An absent or None field means its default.
#include <string>
#include <utility>
#include <vector>

#include "cls_pred/decode/decode_scale.h"
#include "cls_pred/setup/args.h"

namespace cls_pred {

/// "BGR" (default, the image's own order) or "RGB" (planes swapped before the mean).
inline constexpr const char* channel_order_field = "channel_order";
/// A number above 0 that multiplies the input after the mean is subtracted; default 1.
inline constexpr const char* input_scale_field = "input_scale";
/// Per-channel mean in the network's channel order: text "104,117,123" (or one number for all
/// channels); instead of the option mean_file.
inline constexpr const char* mean_values_field = "mean_values";
/// Per-channel divisors applied after the mean is subtracted (and beside input_scale), in the
/// network's channel order: text "58.395,57.12,57.375" (or one number for all channels), each
/// above 0. torchvision's (x / 255 - mean) / std is mean_values 255 x mean, std_values 255 x std.
inline constexpr const char* std_values_field = "std_values";
/// The image's shorter side is resized to this many pixels (the longer one keeping the aspect
/// ratio) by the image package's resize, in place of resize_w / resize_h: torchvision's
/// Resize(N) of its evaluation transform, followed there by a centre crop.
inline constexpr const char* resize_shorter_field = "resize_shorter";
/// How the mean file is applied: "channel" (default, one average per channel) or "pixel" (the
/// mean image, centre-cropped to data_size).
inline constexpr const char* mean_mode_field = "mean_mode";
/// The layer whose output is read; default "prob".
inline constexpr const char* output_blob_field = "output_blob";
/// "True" (or 1) applies a softmax to the output, for definitions that end before their softmax.
inline constexpr const char* output_softmax_field = "output_softmax";
/// File endings that count as images, text "jpg,jpeg,png" compared without regard to case;
/// default "jpg".
inline constexpr const char* image_ext_field = "image_ext";
/// What engine native computes in: "float32" (default), "bfloat16" or "int8" (with a
/// calibration); another engine, or a CPU without the instructions, is an error.
inline constexpr const char* compute_type_field = "compute_type";
/// The calibration file (cls_pred calibrate) whose scales an int8 network uses.
inline constexpr const char* calibration_field = "calibration";
// The engine that loads the network, engine_field, is in cls_pred/network/engine.h; how large
// JPEGs are decoded, decode_scale_field ("full", the default, or "auto"), in cls_pred/decode/decode_scale.h.

/// The settings above, read and checked.
struct input_settings {
  bool rgb = false;
  double scale = 1.0;
  std::vector<double> mean_values;  ///< empty when not given
  std::vector<double> std_values;   ///< empty when not given
  int resize_shorter = -1;          ///< -1 when not given
  bool pixel_mean = false;
  std::string output_blob = "prob";
  bool output_blob_named = false;  ///< given, not the default (an ONNX model's only output)
  bool output_softmax = false;
  std::vector<std::string> image_endings = {".jpg"};  ///< lower case, with their dot
  std::string engine;  ///< one of engine_names(); default_engine() when not given
  bool engine_chosen = false;  ///< given as a setting or by CLS_PRED_ENGINE
  decode_scale decode = decode_scale::full;
  std::string compute_type = "float32";
  std::string calibration;  ///< empty when not given
};

/// The endings of a list setting such as image_ext ("jpg,jpeg,png"): lower case, with their dot.
/// A wrong value is an error naming `field`.
std::vector<std::string> file_endings(const char* field, const value& v);

/// Reads the settings from `a`. A wrong value, or settings that contradict each other or the
/// option mean_file, is an error naming the setting and what is valid.
input_settings read_input_settings(const args& a);

/// The targets resize_w and resize_h for the image package's resize of a `width` x `height` image
/// whose shorter side becomes `shorter` pixels: (-1, shorter) for a landscape or square image,
/// (shorter, -1) for a portrait one.
std::pair<int, int> shorter_side_targets(int width, int height, int shorter);

/// The resize_shorter setting of `a` (checked), -1 when not given; the other settings unread.
int read_resize_shorter(const args& a);

/// The engine the settings of `a` name (checked), or default_engine(); the other settings unread.
std::string read_engine(const args& a);

/// The decode scale the settings of `a` name (checked), full when not given.
decode_scale read_decode_scale(const args& a);
/// The compute type of the settings `s` on this CPU: an error naming the option and the
/// instructions the CPU lacks (kept apart from the settings' reading, which loads no oneDNN).
void check_compute_type_cpu(const input_settings& s);

/// The compute type the settings of `a` name (checked on its own), or "float32".
std::string read_compute_type(const args& a);

/// read_input_settings for its errors only: call it before anything of a run is touched.
void check_input_settings(const args& a);

/// The check of one setting's value on its own (not how it combines with the others).
void check_input_value(const std::string& field, const value& v);

}  // namespace cls_pred
