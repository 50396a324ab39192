/*
 * Moves the options for the source of the images from the argument list into the predictor's
 * settings. take_input_options only collects texts, and set_inputs converts and stores them, then
 * has the predictor's own reader check the combined settings. The recursive switch is not among
 * the options taken here, so the caller must fill it in before set_inputs.
 */
#include "input_options.h"

#include <cstdint>
#include <exception>

#include "cls_pred/batch/input_options.h"
#include "tool_options.h"

namespace cli {
namespace {

std::optional<std::string> last(std::vector<std::string>& args, const char* name, const char* metavar) {
  const auto values = take_option(args, name, metavar);
  if (values.empty()) return std::nullopt;
  return values.back();
}

}  // namespace

input_flags take_input_options(std::vector<std::string>& args) {
  input_flags f;
  f.list = last(args, "list", "FILE");
  f.video_ext = last(args, "video_ext", "LIST");
  f.frame_step = last(args, "frame_step", "N");
  f.frame_rate = last(args, "frame_rate", "F");
  return f;
}

void set_inputs(cls_pred::cls_pred& predictor, const input_flags& f) {
  if (f.recursive) predictor.set_arg(cls_pred::recursive_field, std::string("True"));
  if (f.list) predictor.set_arg(cls_pred::list_file_field, *f.list);
  if (f.video_ext) predictor.set_arg(cls_pred::video_ext_field, *f.video_ext);
  // The conversion must use up the whole text: "5x" stops after 1 of 2 characters and falls
  // through to the usage error, as text that throws does. Whether the number is in range is left
  // to read_input_options below.
  const auto number = [](const std::string& flag, const std::string& text, bool whole) -> cls_pred::value {
    std::size_t used = 0;
    try {
      if (whole) {
        const long long n = std::stoll(text, &used);
        if (used == text.size()) return std::int64_t{n};
      } else {
        const double d = std::stod(text, &used);
        if (used == text.size()) return d;
      }
    } catch (const std::exception&) {
    }
    usage_failure("argument " + flag + ": expected " + (whole ? "a whole number" : "a number") + ", got '" + text + "'");
  };
  if (f.frame_step) predictor.set_arg(cls_pred::frame_step_field, number("--frame_step", *f.frame_step, true));
  if (f.frame_rate) predictor.set_arg(cls_pred::frame_rate_field, number("--frame_rate", *f.frame_rate, false));
  try {
    cls_pred::read_input_options(predictor._args);
  } catch (const cls_pred::error& e) {
    usage_failure(e.what());
  }
}

}  // namespace cli
