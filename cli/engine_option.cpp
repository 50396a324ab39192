/*
 * Removes the engine option from the tool's arguments, checks its name and later hands it to the
 * predictor.
 */
#include "engine_option.h"

#include "cls_pred/network/engine.h"
#include "tool_options.h"

namespace cli {

std::optional<std::string> take_engine_option(std::vector<std::string>& args) {
  std::optional<std::string> engine;
  for (const auto& name : take_option(args, "engine", "NAME")) {
    if (!cls_pred::is_engine(name))
      usage_failure("argument --engine: invalid choice: '" + name + "' (choose from " + cls_pred::engine_names_text() +
                    ")");
    // Each name given is checked, and the last one wins.
    engine = name;
  }
  return engine;
}

void set_engine(cls_pred::cls_pred& predictor, const std::optional<std::string>& engine) {
  // Without the option the predictor's engine setting is left untouched.
  if (engine) predictor.set_arg(cls_pred::engine_field, *engine);
}

}  // namespace cli
