/*
 * Copies a model configuration for another folder: the source is validated, parsed with its field
 * order kept, its relative file names are rewritten for the new place, and the thresholds are
 * replaced before the text is returned.
 */
#include "tuned_config.h"

#include <filesystem>
#include <fstream>

#include <nlohmann/json.hpp>

#include "model_config_file.h"

namespace cli {

namespace fs = std::filesystem;

std::string tuned_config_text(const std::string& config_path, const std::string& out_path,
                              const cls_pred::threshold_map& thresholds) {
  model_config_file check(config_path);  // the same checks as a run makes, with its messages
  std::ifstream in(config_path);
  auto doc = nlohmann::ordered_json::parse(in);
  const fs::path from = fs::absolute(config_path).parent_path().lexically_normal();
  const fs::path to = fs::absolute(out_path).parent_path().lexically_normal();
  // With the source in /a/conf and the output in /a/out, "labels.txt" becomes
  // "../conf/labels.txt". Non-strings, empty names and absolute paths stay as they are.
  const auto rebase = [&](nlohmann::ordered_json& v) {
    if (!v.is_string()) return;
    const std::string file = v.get<std::string>();
    if (file.empty() || fs::path(file).is_absolute()) return;
    const fs::path target = (from / file).lexically_normal();
    const fs::path rel = target.lexically_relative(to);
    v = rel.empty() ? target.string() : rel.string();
  };
  if (doc.contains("labels")) rebase(doc["labels"]);
  if (doc.contains("args"))
    for (auto& [flag, v] : doc["args"].items())
      if (is_path_option(flag)) rebase(v);
  // Rebuilt in training class order; a class without a threshold gets no key, and thresholds of
  // unknown classes are dropped.
  nlohmann::ordered_json t = nlohmann::ordered_json::object();
  for (const auto& c : check.get_train_classes())
    if (const auto it = thresholds.find(c); it != thresholds.end()) t[c] = it->second;
  doc["thresholds"] = t;
  return doc.dump(2) + "\n";
}

}  // namespace cli
