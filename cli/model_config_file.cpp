#include "model_config_file.h"

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>

#include <nlohmann/json.hpp>

#include "cls_pred/network/engine.h"
#include "cls_pred/network/input_settings.h"
#include "cls_pred/setup/option_table.h"

namespace cli {

namespace fs = std::filesystem;
using json = nlohmann::json;

namespace {

// The fields a model configuration file may have.
const std::set<std::string> known_fields = {"classes", "labels", "thresholds", "default_threshold", "index", "args", "input"};
// The predictor's input settings that "input" may give (cls_pred/network/input_settings.h).
const std::vector<std::string> input_fields = {
    cls_pred::channel_order_field, cls_pred::input_scale_field,  cls_pred::mean_values_field, cls_pred::std_values_field,
    cls_pred::mean_mode_field,     cls_pred::resize_shorter_field, cls_pred::output_blob_field,
    cls_pred::output_softmax_field, cls_pred::image_ext_field,     cls_pred::engine_field,
    cls_pred::decode_scale_field,  cls_pred::compute_type_field,  cls_pred::calibration_field};

std::string kind(const json& j) {
  if (j.is_number()) return "a number";
  if (j.is_boolean()) return "a boolean";
  if (j.is_null()) return "null";
  return std::string("a ") + j.type_name();
}

// The separator goes before each item but the first, so an empty list gives empty text and a
// single item stands alone.
std::string join(const std::vector<std::string>& items, const std::string& separator) {
  std::string s;
  for (std::size_t i = 0; i < items.size(); ++i) s += (i ? separator : "") + items[i];
  return s;
}

// A list as the settings take it: [104, 117, 123] becomes "104,117,123", ["jpg", "png"] "jpg,png".
// Anything else in the list gives an empty value, reported by the caller.
cls_pred::value list_text(const json& list) {
  // Numbers keep their JSON spelling through dump(). An empty list becomes empty text, which still
  // counts as a text value, unlike the {} returned for a nested list, a boolean or a null.
  std::vector<std::string> items;
  for (const auto& item : list) {
    if (item.is_string()) items.push_back(item.get<std::string>());
    else if (item.is_number()) items.push_back(item.dump());
    else return {};
  }
  return join(items, ",");
}

// Empty text stays empty; joined to the folder it would turn into the folder itself. Normalizing
// works on the text alone: ../net.prototxt seen from /models/a becomes /models/net.prototxt,
// whether or not the file exists.
std::string resolve(const fs::path& dir, const std::string& file) {
  if (file.empty() || fs::path(file).is_absolute()) return file;
  return (dir / file).lexically_normal().string();
}

}  // namespace

bool is_path_option(const std::string& flag) {
  const auto& table = cls_pred::option_table();
  return std::any_of(table.begin(), table.end(), [&](const cls_pred::option_row& o) { return o.is_path && o.flag == flag; });
}

// Keeps the names in file order. A blank line between names is refused, not skipped, since
// dropping it would move the later classes up by one position.
std::vector<std::string> read_labels(const std::string& path) {
  std::ifstream in(path);
  // A folder opens as a stream that reads nothing: it would give a model without classes.
  if (!in || fs::is_directory(path)) throw config_error("cannot read the labels file " + path);
  std::vector<std::string> names;
  for (std::string line; std::getline(in, line);) {
    // getline removes just the \n. With CRLF line ends the \r would stay in the name, which would
    // then match no threshold key, and a blank line would not look empty.
    if (!line.empty() && line.back() == '\r') line.pop_back();
    names.push_back(line);
  }
  // The loop ends the same way at the end of the file and on a read error; without this test a
  // list cut short would pass as complete.
  if (in.bad()) throw config_error("cannot read the labels file " + path);
  while (!names.empty() && names.back().empty()) names.pop_back();
  if (names.empty()) throw config_error("labels file " + path + " names no class");
  auto empty = std::find(names.begin(), names.end(), std::string());
  if (empty != names.end())
    throw config_error("labels file " + path + ": line " + std::to_string(empty - names.begin() + 1) +
                       " is empty; every line names a class");
  return names;
}

model_config_file::model_config_file(const std::string& path) {
  auto fail = [&](const std::string& field, const std::string& what) {
    throw config_error("model config " + path + ": " + (field.empty() ? "" : "\"" + field + "\": ") + what);
  };
  std::ifstream in(path);
  if (!in) fail("", "cannot read the file");
  json doc;
  try {
    doc = json::parse(in);
  } catch (const json::exception& e) {  // parse_error, and out_of_range for a number too large
    fail("", std::string("not valid JSON: ") + e.what());
  }
  if (!doc.is_object()) fail("", "expected a JSON object, found " + kind(doc));
  for (const auto& [key, _] : doc.items())
    if (!known_fields.count(key))
      fail(key, "unknown field; expected classes or labels, thresholds, default_threshold, index, args, input");
  const fs::path dir = fs::absolute(fs::path(path)).parent_path();

  // Classes: a list, or a labels file.
  if (doc.contains("classes") == doc.contains("labels")) fail("classes", "give either \"classes\" or \"labels\"");
  if (doc.contains("classes")) {
    const auto& list = doc["classes"];
    if (!list.is_array()) fail("classes", "expected a list of class names, found " + kind(list));
    for (std::size_t i = 0; i < list.size(); ++i) {
      if (!list[i].is_string()) fail("classes", "entry " + std::to_string(i) + " is " + kind(list[i]) + ", not a name");
      classes_.push_back(list[i].get<std::string>());
    }
  } else {
    const auto& labels = doc["labels"];
    if (!labels.is_string()) fail("labels", "expected the name of a labels file, found " + kind(labels));
    try {
      classes_ = read_labels(resolve(dir, labels.get<std::string>()));
    } catch (const config_error& e) {
      fail("labels", e.what());
    }
  }

  // Thresholds, then the default for classes without one.
  // Either alone is enough; a class left without any is warned about when a run starts.
  if (!doc.contains("thresholds") && !doc.contains("default_threshold"))
    fail("thresholds", "missing; map class names to confidence thresholds, or give \"default_threshold\"");
  const json thresholds = doc.contains("thresholds") ? doc["thresholds"] : json::object();
  if (!thresholds.is_object()) fail("thresholds", "expected an object of class name to threshold, found " + kind(thresholds));
  for (const auto& [name, t] : thresholds.items()) {
    if (!t.is_number()) fail("thresholds", "\"" + name + "\" is " + kind(t) + ", not a number");
    // A threshold for a name the model does not know is a typo that would silently drop that class.
    if (std::find(classes_.begin(), classes_.end(), name) == classes_.end())
      fail("thresholds", "\"" + name + "\" is not one of the model's classes");
    thresholds_[name] = t.get<double>();
  }
  if (doc.contains("default_threshold")) {
    const auto& d = doc["default_threshold"];
    if (!d.is_number()) fail("default_threshold", "expected a number, found " + kind(d));
    for (const auto& name : classes_) thresholds_.emplace(name, d.get<double>());
  }

  if (doc.contains("index")) {
    const auto& i = doc["index"];
    if (i.is_number_integer()) index_ = i.get<std::int64_t>();
    else if (i.is_number()) index_ = i.get<double>();
    else if (i.is_string()) index_ = i.get<std::string>();
    else if (!i.is_null()) index_ = i.dump();
  }

  if (doc.contains("args")) {
    const auto& a = doc["args"];
    if (!a.is_object()) fail("args", "expected an object of option to value, found " + kind(a));
    std::set<std::string> flags;
    for (const auto& o : cls_pred::option_table()) flags.insert(o.flag);
    for (const auto& [flag, v] : a.items()) {
      if (!flags.count(flag)) fail("args", "\"" + flag + "\" is not a predictor option (see --help)");
      std::string text;
      if (v.is_string()) text = v.get<std::string>();
      else if (v.is_boolean()) text = v.get<bool>() ? "True" : "False";  // the switches' own spelling
      else if (v.is_number()) text = v.dump();
      else fail("args", "\"" + flag + "\" is " + kind(v) + "; expected text or a number");
      args_.push_back(flag);
      args_.push_back(is_path_option(flag) ? resolve(dir, text) : text);
    }
    // Wrong value types are reported here, against this file, not later as a command-line error.
    try {
      cls_pred::parse_options(args_);
    } catch (const cls_pred::usage_error& e) {
      fail("args", e.what());
    }
  }

  if (doc.contains("input")) {
    const auto& in = doc["input"];
    if (!in.is_object()) fail("input", "expected an object of setting to value, found " + kind(in));
    for (const auto& [field, v] : in.items()) {
      if (std::find(input_fields.begin(), input_fields.end(), field) == input_fields.end())
        fail("input", "\"" + field + "\" is not an input setting; expected one of " + join(input_fields, ", "));
      cls_pred::value setting;
      if (v.is_string()) setting = v.get<std::string>();
      else if (v.is_boolean()) setting = std::string(v.get<bool>() ? "True" : "False");
      else if (v.is_number_integer()) setting = v.get<std::int64_t>();
      else if (v.is_number()) setting = v.get<double>();
      else if (v.is_array()) setting = list_text(v);
      else if (!v.is_null()) fail("input", "\"" + field + "\" is " + kind(v) + "; expected text, a number or a list");
      if (setting.index() == 0 && !v.is_null()) fail("input", "\"" + field + "\": a list of numbers or text only");
      // A calibration file is named like the other files: relative to this file's folder.
      if (field == cls_pred::calibration_field && v.is_string()) setting = resolve(dir, v.get<std::string>());
      // Each value on its own; how they combine with the options is checked when the run starts.
      try {
        cls_pred::check_input_value(field, setting);
      } catch (const cls_pred::error& e) {
        fail("input", e.what());
      }
      input_.emplace_back(field, std::move(setting));
    }
  }
}

}  // namespace cli
