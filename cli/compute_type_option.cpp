/*
 * Picks the compute type out of the argument list, refuses a name the native engine does not know,
 * and later hands the choice to the predictor's settings.
 */
#include "compute_type_option.h"

#include "cls_pred/native/precision.h"
#include "cls_pred/network/input_settings.h"
#include "tool_options.h"

namespace cli {

std::optional<std::string> take_compute_type_option(std::vector<std::string>& args) {
  std::optional<std::string> type;
  for (const auto& name : take_option(args, "compute_type", "TYPE")) {
    if (!cls_pred::native::compute_type_named(name))
      usage_failure("argument --compute_type: invalid choice: '" + name + "' (choose from " +
                    cls_pred::native::compute_type_names() + ")");
    // With several names the last one returned stays, though every one is checked.
    type = name;
  }
  return type;
}

void set_compute_type(cls_pred::cls_pred& predictor, const std::optional<std::string>& type) {
  if (type) predictor.set_arg(cls_pred::compute_type_field, *type);
}

}  // namespace cli
