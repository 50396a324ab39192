/*
 * Converts a calibration to JSON text and back, and gathers the value ranges that one holds.
 * Writer and parser agree on keys and on the position of numbers inside each range array, so a
 * layout change has to be made in both. The recorder works apart from them: it takes one tensor
 * per call and widens a single entry per value name.
 */
#include "cls_pred/native/calibration.h"

#include <algorithm>
#include <cmath>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "cls_pred/common/file_bytes.h"
#include "cls_pred/errors.h"

namespace cls_pred::native {

namespace {
using json = nlohmann::ordered_json;
// The parser accepts exactly this name and version, so changing either makes files already written
// unreadable.
constexpr const char* format_name = "cls_pred int8 calibration";
constexpr int format_version = 1;
}  // namespace

std::string calibration_json(const calibration& c) {
  json ranges = json::object(), weights = json::object();
  for (const auto& [name, r] : c.ranges) ranges[name] = {r.min, r.max, r.clip};
  for (const auto& [name, w] : c.weight_max) weights[name] = w;
  const json doc = {{"format", format_name},
                    {"version", format_version},
                    {"network", c.network},
                    {"fingerprint", c.fingerprint},
                    {"method", c.method},
                    {"images", c.images},
                    {"ranges", ranges},
                    {"weight_max", weights}};
  return doc.dump(1) + "\n";
}

calibration parse_calibration(const std::string& text, const std::string& source) {
  calibration c;
  c.file = source;
  try {
    const json doc = json::parse(text);
    if (!doc.is_object() || doc.value("format", std::string()) != format_name)
      throw error(fmt::format("{} is not a calibration file of cls_pred", source));
    // Checked before the other fields, so a file of another version is reported as such and not as
    // one with a missing key.
    if (doc.at("version").get<int>() != format_version)
      throw error(fmt::format("{}: calibration format version {} is not known here (this build reads {})", source,
                              doc.at("version").get<int>(), format_version));
    c.network = doc.at("network").get<std::string>();
    c.fingerprint = doc.at("fingerprint").get<std::string>();
    c.method = doc.at("method").get<std::string>();
    c.images = doc.at("images").get<std::size_t>();
    for (const auto& [name, r] : doc.at("ranges").items()) {
      const float lo = r.at(0).get<float>(), hi = r.at(1).get<float>(), clip = r.at(2).get<float>();
      // A clip of 0 is valid: the recorder stores it for a value that was zero throughout.
      if (!std::isfinite(lo) || !std::isfinite(hi) || lo > hi || !std::isfinite(clip) || clip < 0)
        throw error(fmt::format("{}: range of '{}' is not a range of numbers", source, name));
      c.ranges[name] = {lo, hi, clip};
    }
    for (const auto& [name, w] : doc.at("weight_max").items()) c.weight_max[name] = w.get<std::vector<float>>();
  } catch (const json::exception& e) {
    // Bad syntax, a missing key and a value of the wrong type all end here as one error that names
    // the source.
    throw error(fmt::format("{} is not a calibration file of cls_pred: {}", source, e.what()));
  }
  return c;
}

calibration read_calibration(const std::string& path) {
  return parse_calibration(file_bytes(path, "calibration file"), path);
}

void range_recorder::add(const std::string& name, const float* data, std::size_t count) {
  if (count == 0) return;
  const auto [lo, hi] = std::minmax_element(data, data + count);
  float clip = std::max(std::abs(*lo), std::abs(*hi));
  if (quantile_ < 1.0) {
    magnitudes_.resize(count);
    for (std::size_t i = 0; i < count; ++i) magnitudes_[i] = std::abs(data[i]);
    // The index rounds down: for 1, -4, 2, 3 and quantile 0.5, k = 1 (from 1.5) and clip is 2,
    // while min and max stay -4 and 3. nth_element reorders its input, hence the copy of
    // magnitudes.
    const auto k = static_cast<std::ptrdiff_t>(quantile_ * static_cast<double>(count - 1));
    std::nth_element(magnitudes_.begin(), magnitudes_.begin() + k, magnitudes_.end());
    clip = magnitudes_[static_cast<std::size_t>(k)];
  }
  auto [it, fresh] = ranges_.try_emplace(name, value_range{*lo, *hi, clip});
  if (!fresh) {
    it->second.min = std::min(it->second.min, *lo);
    it->second.max = std::max(it->second.max, *hi);
    it->second.clip = std::max(it->second.clip, clip);
  }
}

}  // namespace cls_pred::native
