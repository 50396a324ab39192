#include "cls_pred/output/marked_text.h"

#include <algorithm>
#include <cstdlib>

#include <fmt/format.h>

namespace cls_pred {

std::vector<marked_text> marked_texts(const det_dict& dets) {
  std::vector<det_dict::entry> order(dets.begin(), dets.end());
  std::stable_sort(order.begin(), order.end(), [](const auto& a, const auto& b) { return a.second > b.second; });

  std::vector<marked_text> out;
  const int x = 20;
  int y = 20;
  for (const auto& [class_name, confidence] : order) {
    // Skip on the very digits that would be drawn, so "0.00" is never written.
    const std::string digits = fmt::format("{:.2f}", static_cast<double>(confidence));
    if (std::strtod(digits.c_str(), nullptr) < 0.01) continue;
    y += 100;
    out.push_back({class_name + " " + digits, x, y});
  }
  return out;
}

}  // namespace cls_pred
