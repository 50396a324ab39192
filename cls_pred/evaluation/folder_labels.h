#pragma once
/// Labels from the layout most labelled sets are kept in, one folder per class (val/cat/0001.jpg
/// run with recursive): a row's first path component is its true class.
#include <cstddef>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "cls_pred/evaluation/metrics.h"
#include "cls_pred/evaluation/results_table.h"

namespace cls_pred {

/// What eval.json names as the labels' source when they come from the folders.
inline constexpr const char* folder_labels_source = "class folders";

/// The class of the row `name`: its first folder; nullopt for a bare name or an absolute path.
std::optional<std::string> folder_label(const std::string& name);

/// (name, first folder) of every row whose name is a relative path with a folder; rows without
/// one (a bare name, an absolute path) get no label.
labels_list labels_from_folders(const results_table& table);

/// The labels that are not among `classes`, each with how many rows it labels, in name order.
std::vector<std::pair<std::string, std::size_t>> labels_not_in(const labels_list& labels,
                                                              const std::vector<std::string>& classes);

/// "folders that are not classes of the model: misc (3 images), other (1 image)"; empty when none.
std::string folders_not_classes_text(const std::vector<std::pair<std::string, std::size_t>>& folders);

}  // namespace cls_pred
