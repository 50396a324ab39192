/*
 * Takes the --ext list out of the arguments and later puts it into the predictor's settings. The
 * list is checked as it is taken, so a bad one ends in a usage error naming --ext.
 */
#include "ext_option.h"

#include "cls_pred/network/input_settings.h"
#include "tool_options.h"

namespace cli {
namespace {

std::string checked(const std::string& list) {
  try {
    cls_pred::check_input_value(cls_pred::image_ext_field, list);
  } catch (const cls_pred::error&) {
    usage_failure("argument --ext: expected file endings separated by commas, such as jpg,jpeg,png; got '" + list + "'");
  }
  return list;
}

}  // namespace

std::optional<std::string> take_ext_option(std::vector<std::string>& args) {
  std::optional<std::string> ext;
  // i moves only past arguments that are kept; after an erase the next one already stands at i.
  // With {"--img_dir", "x", "--ext", "jpg"} i goes from 0 to 2, two entries are erased and the
  // loop ends. Each --ext is checked, and the last one wins.
  for (std::size_t i = 0; i < args.size();) {
    const std::string& a = args[i];
    if (a == "--ext") {
      if (i + 1 >= args.size()) usage_failure("argument --ext: expected one argument (LIST)");
      ext = checked(args[i + 1]);
      args.erase(args.begin() + i, args.begin() + i + 2);
    } else if (a.rfind("--ext=", 0) == 0) {
      ext = checked(a.substr(6));
      args.erase(args.begin() + i);
    } else {
      // Other options keep their value with them, as the tool's own parse does.
      i += a.rfind("--", 0) == 0 && a.find('=') == std::string::npos && i + 1 < args.size() ? 2 : 1;
    }
  }
  return ext;
}

void set_ext(cls_pred::cls_pred& predictor, const std::optional<std::string>& ext) {
  if (ext) predictor.set_arg(cls_pred::image_ext_field, *ext);
}

}  // namespace cli
