/*
 * Turns loosely typed option values into a checked input_settings, and throws an error naming the
 * option at the first value that does not fit. read_values checks each field by itself and leaves
 * the default where a field is absent or None; read_input_settings runs it and then refuses
 * combinations that conflict. The readers of a single setting copy that one field into a fresh
 * args and hand it to read_values, so each rule is written once and a wrong value in the caller's
 * other fields cannot fail them.
 */
#include "cls_pred/network/input_settings.h"

#include <algorithm>
#include <charconv>
#include <cctype>
#include <cmath>
#include <optional>

#include <fmt/format.h>

#include "cls_pred/errors.h"
#include "cls_pred/native/precision.h"
#include "cls_pred/network/engine.h"

namespace cls_pred {
namespace {

// Being noreturn lets callers dereference the pointer or optional they tested right after the
// call, with no return of their own.
[[noreturn]] void wrong(const char* field, const std::string& valid, const value& v) {
  throw error(fmt::format("option {} must be {}, got {}", field, valid, repr(v)));
}

// The field's value, or null when it is absent or None.
const value* given(const args& a, const char* field) {
  if (!a.has(field)) return nullptr;
  const value& v = a.get(field);
  return std::holds_alternative<std::monostate>(v) ? nullptr : &v;
}

std::string trimmed(const std::string& s) {
  const auto first = s.find_first_not_of(" \t");
  // Blank text must return here: with npos as the start, substr would throw.
  if (first == std::string::npos) return "";
  return s.substr(first, s.find_last_not_of(" \t") - first + 1);
}

// Empty items are kept so that callers can refuse them: "104,,123" gives three items, the middle
// one empty, and an empty text gives one empty item.
std::vector<std::string> comma_items(const std::string& text) {
  std::vector<std::string> items;
  std::size_t start = 0;
  for (;;) {
    const auto comma = text.find(',', start);
    items.push_back(trimmed(text.substr(start, comma == std::string::npos ? std::string::npos : comma - start)));
    if (comma == std::string::npos) return items;
    start = comma + 1;
  }
}

// from_chars skips no blanks and takes no leading plus, so items arrive trimmed. It stops at the
// first character that does not fit, so ptr must reach the end: "1.5x" is refused. It also parses
// "inf" and "nan", which isfinite turns away.
std::optional<double> finite_number(const std::string& item) {
  double d = 0;
  const char* end = item.data() + item.size();
  const auto [ptr, ec] = std::from_chars(item.data(), end, d);
  if (item.empty() || ec != std::errc() || ptr != end || !std::isfinite(d)) return std::nullopt;
  return d;
}

const std::string* text_of(const value& v) { return std::get_if<std::string>(&v); }

// One number, or numbers separated by commas in a text; above 0 each when `positive`.
std::vector<double> number_list(const char* field, const value& v, const char* valid, bool positive) {
  std::vector<double> numbers;
  if (const double* d = std::get_if<double>(&v)) {
    numbers = {*d};
  } else if (const std::int64_t* i = std::get_if<std::int64_t>(&v)) {
    numbers = {static_cast<double>(*i)};
  } else if (const std::string* t = text_of(v)) {
    for (const std::string& item : comma_items(*t)) {
      const auto number = finite_number(item);
      if (!number) wrong(field, valid, v);
      numbers.push_back(*number);
    }
  } else {
    wrong(field, valid, v);
  }
  // Texts were already checked for finiteness; this repeats it for a value that came as a double,
  // and applies the sign rule to all three forms.
  for (double n : numbers)
    if (!std::isfinite(n) || (positive && n <= 0)) wrong(field, valid, v);
  return numbers;
}

// Every setting's value on its own.
input_settings read_values(const args& a) {
  input_settings s;

  if (const value* v = given(a, channel_order_field)) {
    const std::string* t = text_of(*v);
    if (!t || (*t != "BGR" && *t != "RGB")) wrong(channel_order_field, "BGR or RGB", *v);
    s.rgb = *t == "RGB";
  }

  if (const value* v = given(a, input_scale_field)) {
    const double* d = std::get_if<double>(v);
    const std::int64_t* i = std::get_if<std::int64_t>(v);
    const double scale = d ? *d : i ? static_cast<double>(*i) : 0;
    if ((!d && !i) || !std::isfinite(scale) || scale <= 0) wrong(input_scale_field, "a number above 0", *v);
    s.scale = scale;
  }

  if (const value* v = given(a, mean_values_field))
    s.mean_values = number_list(mean_values_field, *v, "numbers separated by commas, such as \"104,117,123\"", false);

  if (const value* v = given(a, std_values_field))
    s.std_values = number_list(std_values_field, *v,
                               "numbers above 0 separated by commas, such as \"58.395,57.12,57.375\"", true);

  if (const value* v = given(a, resize_shorter_field)) {
    const std::int64_t* i = std::get_if<std::int64_t>(v);
    const std::string* t = text_of(*v);
    std::int64_t n = i ? *i : 0;
    if (t) {
      const auto [ptr, ec] = std::from_chars(t->data(), t->data() + t->size(), n);
      // A failed or partial parse is folded into 0 so that the range check below reports it:
      // "256px" parses 256, stops at the p and becomes 0. Blanks are not trimmed here, so " 256"
      // fails too.
      if (ec != std::errc() || ptr != t->data() + t->size()) n = 0;
    }
    if (n <= 0 || n > 1000000) wrong(resize_shorter_field, "a whole number of pixels above 0", *v);
    s.resize_shorter = static_cast<int>(n);
  }

  if (const value* v = given(a, mean_mode_field)) {
    const std::string* t = text_of(*v);
    if (!t || (*t != "channel" && *t != "pixel")) wrong(mean_mode_field, "channel or pixel", *v);
    s.pixel_mean = *t == "pixel";
  }

  if (const value* v = given(a, output_blob_field)) {
    const std::string* t = text_of(*v);
    if (!t || t->empty()) wrong(output_blob_field, "the name of a layer of the network", *v);
    s.output_blob = *t;
    // Set even when the name given is "prob", since it records that a choice was made, not a
    // difference from the default.
    s.output_blob_named = true;
  }

  if (const value* v = given(a, output_softmax_field)) {
    const std::string* t = text_of(*v);
    const std::int64_t* i = std::get_if<std::int64_t>(v);
    // The number forms must be integers: the text "1" is refused, as is the double 1.0.
    if (t && (*t == "True" || *t == "False")) s.output_softmax = *t == "True";
    else if (i && (*i == 0 || *i == 1)) s.output_softmax = *i == 1;
    else wrong(output_softmax_field, "True or False (or 1 or 0)", *v);
  }

  if (const value* v = given(a, image_ext_field)) s.image_endings = file_endings(image_ext_field, *v);

  if (const value* v = given(a, engine_field)) {
    const std::string* t = text_of(*v);
    if (!t || !is_engine(*t)) wrong(engine_field, "one of " + engine_names_text(), *v);
    s.engine = *t;
    s.engine_chosen = true;
  } else {
    // A name from the environment counts as chosen, which stops init_caffe from replacing the
    // engine with another. default_engine throws when that variable names no engine.
    s.engine = default_engine();
    s.engine_chosen = engine_from_environment();
  }

  if (const value* v = given(a, decode_scale_field)) {
    const std::string* t = text_of(*v);
    const auto scale = t ? decode_scale_named(*t) : std::nullopt;
    if (!scale) wrong(decode_scale_field, "full or auto", *v);
    s.decode = *scale;
  }

  if (const value* v = given(a, compute_type_field)) {
    const std::string* t = text_of(*v);
    if (!t || !native::compute_type_named(*t))
      wrong(compute_type_field, std::string("one of ") + native::compute_type_names(), *v);
    s.compute_type = *t;
  }

  if (const value* v = given(a, calibration_field)) {
    const std::string* t = text_of(*v);
    if (!t || t->empty()) wrong(calibration_field, "the path of a calibration file (cls_pred calibrate writes one)", *v);
    s.calibration = *t;
  }
  return s;
}

}  // namespace

std::vector<std::string> file_endings(const char* field, const value& v) {
  const std::string* t = text_of(v);
  const char* valid = "file endings separated by commas, such as \"jpg,jpeg,png\"";
  if (!t) wrong(field, valid, v);
  std::vector<std::string> endings;
  for (std::string item : comma_items(*t)) {
    // One leading dot is optional, so "jpg" and ".JPG" both end as ".jpg".
    if (!item.empty() && item[0] == '.') item.erase(0, 1);
    // The unsigned char parameter matters: isalnum and tolower are undefined for negative char
    // values, which non-ASCII bytes can be.
    const bool plain = std::all_of(item.begin(), item.end(), [](unsigned char c) {
      return std::isalnum(c) || c == '.' || c == '_' || c == '-';
    });
    if (item.empty() || !plain) wrong(field, valid, v);
    std::transform(item.begin(), item.end(), item.begin(), [](unsigned char c) { return std::tolower(c); });
    endings.push_back("." + item);
  }
  return endings;
}

input_settings read_input_settings(const args& a) {
  // Single values are checked first, so the rules below combine only valid ones.
  input_settings s = read_values(a);
  const bool mean_file = given(a, "mean_file") != nullptr;
  if (!s.mean_values.empty() && mean_file)
    throw error(fmt::format("option {} and option mean_file (--mean) are both set; give one mean", mean_values_field));
  const auto side_given = [&](const char* option) {
    const value* v = given(a, option);
    const std::int64_t* i = v ? std::get_if<std::int64_t>(v) : nullptr;
    // -1 stands for no size, so only another integer conflicts with resize_shorter.
    return i && *i != -1;
  };
  if (s.resize_shorter > 0 && (side_given("resize_w") || side_given("resize_h")))
    throw error(fmt::format("option {} and option resize_w / resize_h (--resize_w, --resize_h) are both set; give "
                            "one size",
                            resize_shorter_field));
  if (s.pixel_mean && !mean_file)
    throw error(fmt::format("option {} 'pixel' needs a mean file (option mean_file, --mean); "
                            "mean values are per channel",
                            mean_mode_field));
  // The engine compared may come from CLS_PRED_ENGINE, so int8 with that variable set to onnx
  // fails here although no engine option was given.
  if (s.compute_type != "float32" && s.engine != "native")
    throw error(fmt::format("option {} {} needs engine native (--engine native), not engine {}", compute_type_field,
                            s.compute_type, s.engine));
  if (s.compute_type == "int8" && s.calibration.empty())
    throw error(fmt::format("option {} int8 needs option {}: the file cls_pred calibrate writes for the network",
                            compute_type_field, calibration_field));
  return s;
}

void check_input_settings(const args& a) { read_input_settings(a); }

// A 640 x 480 image with shorter 256 gives (-1, 256): the height is fixed and the width left open.
std::pair<int, int> shorter_side_targets(int width, int height, int shorter) {
  return width >= height ? std::pair{-1, shorter} : std::pair{shorter, -1};
}

std::string read_engine(const args& a) {
  const value* v = given(a, engine_field);
  return read_values(v ? args({{engine_field, *v}}) : args()).engine;
}

decode_scale read_decode_scale(const args& a) {
  const value* v = given(a, decode_scale_field);
  return read_values(v ? args({{decode_scale_field, *v}}) : args()).decode;
}

std::string read_compute_type(const args& a) {
  const value* v = given(a, compute_type_field);
  return read_values(v ? args({{compute_type_field, *v}}) : args()).compute_type;
}

int read_resize_shorter(const args& a) {
  const value* v = given(a, resize_shorter_field);
  // Without the setting read_values is not called, so no default engine is looked up.
  return v ? read_values(args({{resize_shorter_field, *v}})).resize_shorter : -1;
}

// The result is dropped. A field that read_values does not look at goes unchecked, and int8
// without a calibration passes, since that rule is in read_input_settings.
void check_input_value(const std::string& field, const value& v) { read_values(args({{field, v}})); }

}  // namespace cls_pred
