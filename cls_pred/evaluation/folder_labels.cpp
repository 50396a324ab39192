/*
 * Takes the first folder of a result's relative path as its true class and finds labels outside a
 * given class list. labels_not_in counts those labels in the shape that folders_not_classes_text
 * turns into one line of text.
 */
#include "cls_pred/evaluation/folder_labels.h"

#include <map>
#include <set>

#include <fmt/format.h>
#include <fmt/ranges.h>

namespace cls_pred {

std::optional<std::string> folder_label(const std::string& name) {
  const auto slash = name.find('/');
  // A slash at position 0 marks an absolute path, whose first component would be empty;
  // "val/cat/1.jpg" gives "val".
  if (slash == std::string::npos || slash == 0) return std::nullopt;
  return name.substr(0, slash);
}

labels_list labels_from_folders(const results_table& table) {
  labels_list labels;
  for (const auto& r : table.rows)
    if (auto label = folder_label(r.name)) labels.emplace_back(r.name, std::move(*label));
  return labels;
}

std::vector<std::pair<std::string, std::size_t>> labels_not_in(const labels_list& labels,
                                                              const std::vector<std::string>& classes) {
  const std::set<std::string> known(classes.begin(), classes.end());
  std::map<std::string, std::size_t> unknown;
  for (const auto& [name, label] : labels)
    if (!known.count(label)) ++unknown[label];
  // The map iterates by key, which gives the result its name order.
  return {unknown.begin(), unknown.end()};
}

std::string folders_not_classes_text(const std::vector<std::pair<std::string, std::size_t>>& folders) {
  if (folders.empty()) return "";
  std::vector<std::string> parts;
  for (const auto& [folder, n] : folders) parts.push_back(fmt::format("{} ({} {})", folder, n, n == 1 ? "image" : "images"));
  return fmt::format("folders that are not classes of the model: {}", fmt::join(parts, ", "));
}

}  // namespace cls_pred
