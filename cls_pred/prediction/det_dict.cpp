#include "cls_pred/prediction/det_dict.h"

#include <fmt/format.h>

#include "cls_pred/common/value.h"
#include "cls_pred/errors.h"

namespace cls_pred {

det_dict::det_dict(std::initializer_list<entry> entries) {
  for (const auto& e : entries) set(e.first, e.second);
}

void det_dict::set(const std::string& name, float confidence) {
  auto [it, inserted] = index_.try_emplace(name, entries_.size());
  if (inserted) {
    entries_.emplace_back(name, confidence);
  } else {
    entries_[it->second].second = confidence;
  }
}

bool det_dict::contains(const std::string& name) const { return index_.count(name) != 0; }

std::optional<float> det_dict::find(const std::string& name) const {
  auto it = index_.find(name);
  if (it == index_.end()) return std::nullopt;
  return entries_[it->second].second;
}

float det_dict::at(const std::string& name) const {
  if (auto c = find(name)) return *c;
  throw error("no class '" + name + "' in the detection dictionary");
}

std::string det_dict::to_string() const {
  std::string out = "{";
  for (std::size_t i = 0; i < entries_.size(); ++i) {
    if (i) out += ", ";
    out += repr(value(entries_[i].first));
    out += ": ";
    out += fmt::format("{}", entries_[i].second);
  }
  return out + "}";
}

}  // namespace cls_pred
