#pragma once
/// The tool's options for where the images come from: --recursive (a tool switch, see
/// tool_options.h), --list FILE, --video_ext LIST, --frame_step N and --frame_rate F.
#include <optional>
#include <string>
#include <vector>

#include "cls_pred/cls_pred.h"

namespace cli {

struct input_flags {
  bool recursive = false;
  std::optional<std::string> list, video_ext, frame_step, frame_rate;
};

/// Takes --list, --video_ext, --frame_step and --frame_rate (also as --name=value) out of `args`.
input_flags take_input_options(std::vector<std::string>& args);

/// Sets the predictor's settings for the flags given; a wrong value is a usage error naming the flag.
void set_inputs(cls_pred::cls_pred& predictor, const input_flags& flags);

}  // namespace cli
