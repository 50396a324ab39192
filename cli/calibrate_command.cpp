/*
 * Checks the command's words, runs the configuration's network over the images and writes two
 * files: the measured calibration and a configuration that points to it. calibrate_command refuses
 * wrong arguments before it loads the network, then sets the host log, builds the predictor,
 * applies the configuration's input settings and measures. int8_config_text works on JSON text and
 * paths alone and writes no file, so it can be used apart from the command.
 */
#include "calibrate_command.h"

#include <filesystem>
#include <iostream>
#include <map>
#include <memory>
#include <optional>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "cls_pred/batch/calibrate.h"
#include "cls_pred/common/file_bytes.h"
#include "cls_pred/native/calibration.h"
#include "cls_pred/errors.h"
#include "cls_pred/network/engine.h"
#include "cls_pred/network/input_settings.h"
#include "cls_pred/setup/option_table.h"
#include "command_table.h"
#include "model_config_file.h"
#include "stderr_log.h"

namespace cli {
namespace {

namespace fs = std::filesystem;
using json = nlohmann::ordered_json;

std::string calibrate_usage() { return command_named("calibrate").usage + "\n"; }

[[noreturn]] void calibrate_usage_failure(const std::string& message) {
  throw cls_pred::usage_error(message, calibrate_usage() + "cls_pred calibrate: error: " + message + "\n");
}

// A relative path is resolved against from, then expressed from to: net/a.prototxt moved from
// /m/cfg to /m/out becomes ../cfg/net/a.prototxt. Only the text is worked on, so the file need not
// exist and symbolic links are not followed.
std::string moved(const std::string& path, const fs::path& from, const fs::path& to) {
  if (path.empty() || fs::path(path).is_absolute()) return path;
  const fs::path absolute = (from / path).lexically_normal();
  const fs::path relative = absolute.lexically_relative(to);
  // There is no relative form between different roots, such as two Windows drives; the absolute
  // path is used then.
  return relative.empty() ? absolute.string() : relative.string();
}

}  // namespace

std::string int8_config_text(const std::string& text, const std::string& from_dir, const std::string& to_dir,
                             const std::string& calibration) {
  json doc = json::parse(text);
  const fs::path from = fs::absolute(from_dir).lexically_normal(), to = fs::absolute(to_dir).lexically_normal();
  if (doc.contains("labels") && doc["labels"].is_string())
    doc["labels"] = moved(doc["labels"].get<std::string>(), from, to);
  if (doc.contains("args") && doc["args"].is_object())
    for (auto& [flag, v] : doc["args"].items())
      if (is_path_option(flag) && v.is_string()) v = moved(v.get<std::string>(), from, to);
  // An input that is missing or no object is replaced; an existing object keeps its other
  // settings, and only the three below are overwritten.
  if (!doc.contains("input") || !doc["input"].is_object()) doc["input"] = json::object();
  // int8 is engine native's alone.
  doc["input"][cls_pred::engine_field] = "native";
  doc["input"][cls_pred::compute_type_field] = "int8";
  doc["input"][cls_pred::calibration_field] = calibration;
  return doc.dump(2) + "\n";
}

int calibrate_command(const std::vector<std::string>& args) {
  std::map<std::string, std::string> given;
  for (std::size_t i = 0; i < args.size(); ++i) {
    const std::string& a = args[i];
    if (a == "-h" || a == "--help") {
      std::cout << command_help(command_named("calibrate"));
      return 0;
    }
    std::string name = a;
    std::optional<std::string> value;
    // Splits at the first '=', so a value may hold further ones: --out=a=b.json gives a=b.json.
    if (const auto eq = a.find('='); a.rfind("--", 0) == 0 && eq != std::string::npos) {
      name = a.substr(0, eq);
      value = a.substr(eq + 1);
    }
    // These names repeat the calibrate entry of command_table.cpp; a new option has to be added in
    // both.
    if (name != "--model_config" && name != "--img_dir" && name != "--images" && name != "--out")
      calibrate_usage_failure("unrecognized argument '" + a + "'");
    if (!value) {
      if (i + 1 >= args.size()) calibrate_usage_failure("argument " + name + ": expected one argument");
      value = args[++i];
    }
    if (value->empty()) calibrate_usage_failure("argument " + name + ": expected a value, got ''");
    if (!given.emplace(name, *value).second) calibrate_usage_failure("argument " + name + " given twice");
  }
  for (const char* required : {"--model_config", "--img_dir", "--out"})
    if (!given.count(required)) calibrate_usage_failure(std::string("the argument ") + required + " is required");
  std::size_t images = 200;
  if (given.count("--images")) {
    std::size_t used = 0;
    long long n = 0;
    try {
      n = std::stoll(given["--images"], &used);
    } catch (const std::exception&) {
      used = 0;
    }
    // used must cover the whole text: 12x stops after 2 of 3 characters and is refused. Text that
    // is no number, or too large for long long, arrives here with used 0.
    if (used != given["--images"].size() || n < 1)
      calibrate_usage_failure("argument --images: expected a whole number of at least 1, got '" + given["--images"] + "'");
    images = static_cast<std::size_t>(n);
  }
  const fs::path config_path = given["--model_config"], out = given["--out"];
  std::error_code ec;
  // Compares the files themselves, so another spelling of the same path is caught. With ec, a
  // comparison that fails counts as different files instead of throwing.
  if (fs::equivalent(config_path, out, ec))
    calibrate_usage_failure("argument --out: " + out.string() + " is the model configuration read; give another file");
  // A bare file name has an empty parent path, so it is made absolute first.
  const fs::path out_dir = fs::absolute(out).parent_path();
  const fs::path calibration_file = out_dir / (out.stem().string() + ".calibration.json");

  const auto log = std::make_shared<stderr_log>(std::vector<std::string>{"cls_pred", "calibrate"});
  cls_pred::set_host(log);
  // Ends the progress display also when a step below throws.
  struct progress_off {
    stderr_log& log;
    ~progress_off() { log.end_progress(); }
  } const progress_guard{*log};

  auto config = std::make_shared<model_config_file>(config_path.string());
  cls_pred::parse_options(config->default_args(), "cls_pred");
  auto predictor = cls_pred::cls_pred::make<cls_pred::cls_pred>(config, config->default_args());
  // A configuration already in int8 would otherwise bring its own compute type and calibration
  // into the measuring run.
  for (const auto& [field, v] : config->input_settings())
    if (field != cls_pred::compute_type_field && field != cls_pred::calibration_field) predictor->set_arg(field, v);
  const cls_pred::native::calibration c = cls_pred::calibrate_network(*predictor, given["--img_dir"], images);
  log->end_progress();

  const std::string text = cls_pred::file_bytes(config_path.string(), "model config");
  const std::string config_text = int8_config_text(text, fs::absolute(config_path).parent_path().string(),
                                                   out_dir.string(), calibration_file.filename().string());
  // The calibration goes first, so that the configuration is not written before the file it names.
  cls_pred::write_file_bytes(calibration_file.string(), cls_pred::native::calibration_json(c));
  cls_pred::write_file_bytes(out.string(), config_text);
  std::cout << fmt::format("calibrated on {} images of {}: {} values, {} layers' weights\nwritten: {} and {}\n", c.images,
                           given["--img_dir"], c.ranges.size(), c.weight_max.size(), calibration_file.string(),
                           out.string());
  return 0;
}

}  // namespace cli
