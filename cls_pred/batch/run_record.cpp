/*
 * Builds the record of a run, turns it into JSON text and back, and decides from two records
 * whether a later run may continue an earlier one. Paths are made absolute when a record is built,
 * so comparing them later is plain text comparison. write_run_record and read_run_record carry the
 * record through run.json in the result folder, and check_resumable relies on run_differences to
 * accept or refuse it.
 */
#include "cls_pred/batch/run_record.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <system_error>

#include <fmt/format.h>
#include <fmt/ranges.h>
#include <nlohmann/json.hpp>

#include "cls_pred/batch/parallel_run.h"
#include "cls_pred/common/file_bytes.h"
#include "cls_pred/common/paths.h"
#include "cls_pred/errors.h"
#include "cls_pred/network/engine.h"
#include "cls_pred/network/input_settings.h"

namespace cls_pred {
namespace {

using json = nlohmann::ordered_json;
namespace fs = std::filesystem;

// The case numbers are positions in the value variant, so reordering its alternatives means
// changing them here: std::get throws when the type does not match. A value without content
// becomes null, which from_json turns back into an empty one.
json to_json(const value& v) {
  switch (v.index()) {
    case 1: return std::get<std::int64_t>(v);
    case 2: return std::get<double>(v);
    case 3: return std::get<std::string>(v);
    default: return nullptr;
  }
}

value from_json(const json& j) {
  // Integers must be tested first, because is_number is true for them as well and 5 would come
  // back as the double 5.0, a different type from the option it is compared with.
  if (j.is_number_integer()) return j.get<std::int64_t>();
  if (j.is_number()) return j.get<double>();
  if (j.is_string()) return j.get<std::string>();
  if (j.is_null()) return {};
  return j.dump();  // kept as text so that a comparison sees it
}

json optional_text(const std::optional<std::string>& s) { return s ? json(*s) : json(nullptr); }

// Absent and empty paths pass through, and one that cannot be made absolute stays as written. With
// /data as the working directory, "a/../img" becomes "/data/img". Links are not resolved, since
// the normalising works on the text alone.
std::optional<std::string> absolute_path(const std::optional<std::string>& p) {
  if (!p || p->empty()) return p;
  std::error_code ec;
  const fs::path a = fs::absolute(*p, ec);
  return ec ? *p : a.lexically_normal().string();
}

// A missing option and one that holds no text both give nullopt, so building a record does not
// fail on them.
std::optional<std::string> text_of(const args& a, const char* name) {
  if (!a.has(name)) return std::nullopt;
  const value& v = a.get(name);
  if (const auto* s = std::get_if<std::string>(&v)) return *s;
  return std::nullopt;
}

}  // namespace

std::string utc_now() {
  const std::time_t t = std::time(nullptr);
  std::tm tm{};
  // gmtime_r fills the caller's own tm, where gmtime would share a static one between threads.
  gmtime_r(&t, &tm);
  char text[32];
  std::strftime(text, sizeof text, "%Y-%m-%dT%H:%M:%SZ", &tm);
  return text;
}

// The end, the duration, the counts and completed keep their defaults, so a record written at the
// start reads back as an unfinished run.
run_record new_run_record(const args& options, const std::string& img_dir, const std::string& save_dir) {
  run_record r;
  r.version = CLS_PRED_VERSION;
  r.img_dir = absolute_path(img_dir).value_or(img_dir);
  r.save_dir = absolute_path(save_dir).value_or(save_dir);
  r.prototxt = absolute_path(text_of(options, "prototxt"));
  r.caffemodel = absolute_path(text_of(options, "caffemodel"));
  r.mean_file = absolute_path(text_of(options, "mean_file"));
  r.model_config = absolute_path(text_of(options, model_config_field));
  r.engine = read_engine(options);
  r.decode_scale = decode_scale_name(read_decode_scale(options));
  r.compute_type = read_compute_type(options);
  r.options = options;
  r.started = utc_now();
  return r;
}

std::string run_json(const run_record& r) {
  // The ordered JSON type keeps keys in the order they are added, which keeps the options in
  // theirs.
  json options = json::object();
  for (const auto& [name, v] : r.options.fields()) options[name] = to_json(v);
  // Each inner list is a pair that starts with a string; this is how the library knows to build
  // objects and not arrays.
  json doc = {{"tool", "cls_pred"},
              {"version", r.version},
              {"img_dir", r.img_dir},
              {"save_dir", r.save_dir},
              {"model",
               {{"prototxt", optional_text(r.prototxt)},
                {"caffemodel", optional_text(r.caffemodel)},
                {"mean_file", optional_text(r.mean_file)},
                {"model_config", optional_text(r.model_config)},
                {"engine", r.engine},
                {"compute_type", r.compute_type}}},
              {"decode_scale", r.decode_scale},
              {"options", options},
              {"started", r.started},
              {"ended", optional_text(r.ended)},
              {"seconds", r.seconds ? json(*r.seconds) : json(nullptr)},
              {"counts", {{"listed", r.listed}, {"predicted", r.predicted}, {"failed", r.failed}}},
              {"completed", r.completed}};
  return doc.dump(2) + "\n";
}

// Fields read with at() are required, while those read with value() may be absent and take the
// default given. Bad syntax, a missing field and a wrong type all raise a json exception, which
// becomes an error naming the source.
run_record parse_run_json(const std::string& text, const std::string& source) {
  try {
    const json doc = json::parse(text);
    run_record r;
    // The null that optional_text writes for an absent text comes back as nullopt, and so does
    // anything else that is not a string.
    const auto opt = [](const json& j) { return j.is_string() ? std::optional(j.get<std::string>()) : std::nullopt; };
    r.version = doc.at("version").get<std::string>();
    r.img_dir = doc.at("img_dir").get<std::string>();
    r.save_dir = doc.at("save_dir").get<std::string>();
    const json& model = doc.at("model");
    r.prototxt = opt(model.value("prototxt", json()));
    r.caffemodel = opt(model.value("caffemodel", json()));
    r.mean_file = opt(model.value("mean_file", json()));
    r.model_config = opt(model.value("model_config", json()));
    r.engine = model.value("engine", std::string("caffe"));
    r.decode_scale = doc.value("decode_scale", std::string("full"));
    r.compute_type = model.value("compute_type", std::string("float32"));
    for (const auto& [name, v] : doc.at("options").items()) r.options.set(name, from_json(v));
    r.started = doc.at("started").get<std::string>();
    r.ended = opt(doc.value("ended", json()));
    // The key is tested first because operator[] on a const document requires it to exist.
    if (doc.contains("seconds") && doc["seconds"].is_number()) r.seconds = doc["seconds"].get<double>();
    const json& counts = doc.at("counts");
    r.listed = counts.at("listed").get<std::size_t>();
    r.predicted = counts.at("predicted").get<std::size_t>();
    r.failed = counts.at("failed").get<std::size_t>();
    r.completed = doc.at("completed").get<bool>();
    return r;
  } catch (const json::exception& e) {
    throw error(fmt::format("{} is not a run record of cls_pred: {}", source, e.what()));
  }
}

void write_run_record(const std::string& save_dir, const run_record& r) {
  write_file_bytes(path_join(save_dir, run_file_name), run_json(r));
}

std::optional<run_record> read_run_record(const std::string& save_dir) {
  const std::string path = path_join(save_dir, run_file_name);
  std::error_code ec;
  // symlink_status does not follow links, so a dangling link named run.json counts as present and
  // ends in the read error below, not in "no earlier run".
  if (!fs::exists(fs::symlink_status(path, ec))) return std::nullopt;
  std::ifstream in(path, std::ios::binary);
  std::stringstream text;
  text << in.rdbuf();
  // This catches a file that did not open. An empty file gets past it and is refused by the
  // parser.
  if (!in) throw error(fmt::format("cannot read '{}'", path));
  return parse_run_json(text.str(), path);
}

// Named fields come first, then the options, each as "engine caffe (now native)". The version and
// the start time are not compared, so they do not stand in the way of resuming.
std::vector<std::string> run_differences(const run_record& before, const run_record& now) {
  std::vector<std::string> out;
  const auto differ = [&](const std::string& what, const std::string& a, const std::string& b) {
    if (a != b) out.push_back(fmt::format("{} {} (now {})", what, a, b));
  };
  const auto shown = [](const std::optional<std::string>& s) { return s ? *s : std::string("None"); };
  differ("img_dir", before.img_dir, now.img_dir);
  differ("save_dir", before.save_dir, now.save_dir);
  differ("prototxt", shown(before.prototxt), shown(now.prototxt));
  differ("caffemodel", shown(before.caffemodel), shown(now.caffemodel));
  differ("mean_file", shown(before.mean_file), shown(now.mean_file));
  differ("model_config", shown(before.model_config), shown(now.model_config));
  differ("engine", before.engine, now.engine);
  differ("decode_scale", before.decode_scale, now.decode_scale);
  differ("compute_type", before.compute_type, now.compute_type);
  // Paths are compared above as absolute paths; how they were written does not matter.
  const auto skipped = [](const std::string& name) {
    // The model files, engine, decode scale and compute type are already compared as record
    // fields. Comparing their options too would report a change twice, or report an engine setting
    // where the loaded engine is the same.
    return name == resume_field || name == jobs_field || name == "img_dir" || name == "pred_dir" ||
           name == "prototxt" || name == "caffemodel" || name == "mean_file" || name == model_config_field ||
           name == engine_field || name == decode_scale_field || name == compute_type_field;
  };
  const auto repr_of = [](const args& a, const std::string& name) {
    return a.has(name) ? repr(a.get(name)) : std::string("(not set)");
  };
  // This pass finds changed and added options; the next takes only those that `now` lacks, so a
  // changed option is listed once.
  for (const auto& [name, v] : now.options.fields())
    if (!skipped(name)) differ(name, repr_of(before.options, name), repr(v));
  for (const auto& [name, v] : before.options.fields())
    if (!skipped(name) && !now.options.has(name)) differ(name, repr(v), "(not set)");
  return out;
}

resume_step check_resumable(const std::optional<run_record>& before, const run_record& now,
                            const std::string& save_dir) {
  if (!before) return resume_step::start;
  const auto differences = run_differences(*before, now);
  // Tested before completed, so a finished run made with other options is refused and not reported
  // as complete.
  if (!differences.empty())
    throw option_value_error(fmt::format("cannot resume the run recorded in {}: it was made with {}",
                                         path_join(save_dir, run_file_name), fmt::join(differences, ", ")));
  return before->completed ? resume_step::complete : resume_step::continue_;
}

}  // namespace cls_pred
