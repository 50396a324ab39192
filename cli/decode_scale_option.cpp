/*
 * Picks the JPEG decoding mode out of the argument list, refuses an unknown one, and later hands
 * it to the predictor's settings.
 */
#include "decode_scale_option.h"

#include "cls_pred/decode/decode_scale.h"
#include "tool_options.h"

namespace cli {

std::optional<std::string> take_decode_scale_option(std::vector<std::string>& args) {
  std::optional<std::string> mode;
  for (const auto& name : take_option(args, cls_pred::decode_scale_field, "MODE")) {
    if (!cls_pred::decode_scale_named(name))
      usage_failure("argument --decode_scale: invalid choice: '" + name + "' (choose from full, auto)");
    mode = name;
  }
  return mode;
}

void set_decode_scale(cls_pred::cls_pred& predictor, const std::optional<std::string>& mode) {
  // Without a mode the setting is left untouched, so an earlier value stays.
  if (mode) predictor.set_arg(cls_pred::decode_scale_field, *mode);
}

}  // namespace cli
