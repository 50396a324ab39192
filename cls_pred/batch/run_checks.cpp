/*
 * Rejects a run's bad option values up front by throwing option_value_error with a text that names
 * the option as the user writes it. check_run_options leads the way: it reads the plain settings
 * for their type, then the input settings, and goes on to resize, split and crop only when the
 * image package is in use. Errors of the option readers pass through read, so they leave as the
 * same exception type as the range checks. A milder path only logs: warn_run_settings reports odd
 * switch values and classes without a threshold, and lets the run go on.
 */
#include "cls_pred/batch/run_checks.h"

#include <cmath>
#include <functional>

#include <fmt/format.h>

#include "cls_pred/batch/input_options.h"
#include "cls_pred/common/host.h"
#include "cls_pred/errors.h"
#include "cls_pred/network/input_settings.h"
#include "cls_pred/setup/option_table.h"

namespace cls_pred {
namespace {

// For a resize target, and for the size options of a center or multi crop, -1 means the option was
// left out. A rect crop has no such case, so there -1 fails the range checks.
constexpr int not_given = -1;
const char* const switches[] = {"save_img", "save_mark", "gray_image", "thresh_image"};

[[noreturn]] void bad(const std::string& message) { throw option_value_error(message); }

/// A reader's own error (wrong type, out of range) as the run's up-front error.
template <typename F>
auto read(F&& f) -> decltype(f()) {
  // An option_value_error goes on unchanged, while any other error keeps its text and changes
  // type. Callers that want only the check drop the returned value.
  try {
    return f();
  } catch (const option_value_error&) {
    throw;
  } catch (const error& e) {
    bad(e.what());
  }
}

int get_int32(const args& a, const std::string& name) {
  return read([&] { return a.get_int32(name); });
}

// `what` completes the message after "give": splits_num 0 ends in "is not valid: give 1 or more
// strips".
void at_least(const args& a, const std::string& name, int least, const std::string& what) {
  const int v = get_int32(a, name);
  if (v < least) bad(fmt::format("option {} {} is not valid: give {}", option_label(name), v, what));
}

// Each target is judged alone, so a width of -1 with a height of 256 passes, while 0 or -2 is
// refused for either.
void check_resize(const args& a) {
  const int w = get_int32(a, "resize_w"), h = get_int32(a, "resize_h");
  // Read even when a target size leaves it unused, so a value the reader refuses still stops the
  // run. The test further down is a negation because NaN makes scale > 0.0 false: it is refused
  // along with 0, negative numbers and infinity.
  const double scale = read([&] { return a.get_real("resize_scale"); });
  for (const auto& [name, v] : {std::pair<const char*, int>{"resize_w", w}, {"resize_h", h}})
    if (v != not_given && v < 1)
      bad(fmt::format("option {} {} is not valid: give a size of at least 1 pixel, or -1 for none",
                      option_label(name), v));
  // The scale counts only when neither target is given, as in the image package.
  if (w == not_given && h == not_given && !(scale > 0.0 && std::isfinite(scale)))
    bad(fmt::format("option {} {} is not valid: give a number above 0 (1.0 keeps the size)",
                    option_label("resize_scale"), scale));
}

void check_split(const args& a) {
  // Checked before the kernel because it is the kernel's upper bound: with 3 strips a kernel of 1
  // to 3 passes and 4 is refused, and with 0 strips the kernel's message would offer "1 to 0".
  at_least(a, "splits_num", 1, "1 or more strips");
  const int num = get_int32(a, "splits_num"), kernel = get_int32(a, "splits_kernel");
  if (kernel < 1 || kernel > num)
    bad(fmt::format("option {} {} is not valid with {} {}: give 1 to {}", option_label("splits_kernel"), kernel,
                    option_label("splits_num"), num, num));
  at_least(a, "splits_pad", 0, "0 or more pixels");
}

void check_crop(const args& a) {
  const auto type = read([&] { return a.get_text("crop_type"); });
  // All six are read whatever the crop type, so a wrongly typed one is an error even for "none".
  // The names must stay in the order in which the values are unpacked below.
  int values[6];
  const char* names[6] = {"crop_x", "crop_y", "crop_w", "crop_h", "crop_r", "crop_num"};
  for (int i = 0; i < 6; ++i) values[i] = get_int32(a, names[i]);
  const auto [x, y, w, h, r, num] = values;
  const std::string label = option_label("crop_type");
  // The missing text is tested first, since *type may be read only when there is one. As bad never
  // returns, the branches below can rely on a known type.
  if (!type || (*type != "none" && *type != "rect" && *type != "center" && *type != "multi"))
    bad(fmt::format("option {} {} is not valid: give none, rect, center or multi", label,
                    type ? "\"" + *type + "\"" : std::string("None")));
  if (*type == "rect") {
    if (x < 0 || y < 0)
      bad(fmt::format("option {} rect needs {} and {} of 0 or more, got {} and {}", label, option_label("crop_x"),
                      option_label("crop_y"), x, y));
    if (w < 1 || h < 1)
      bad(fmt::format("option {} rect needs {} and {} of at least 1 pixel, got {} and {}", label, option_label("crop_w"),
                      option_label("crop_h"), w, h));
  } else if (*type == "center" || *type == "multi") {
    // A percentage replaces width and height: 80 with both at -1 passes, 80 with a width of 224 is
    // refused. A value of 0 counts as given, so it fails the 1 to 100 range instead of falling
    // back to the sizes.
    if (r != not_given) {
      if (w != not_given || h != not_given)
        bad(fmt::format("option {} {} takes either {} and {} or {}, not both", label, *type, option_label("crop_w"),
                        option_label("crop_h"), option_label("crop_r")));
      if (r < 1 || r > 100)
        bad(fmt::format("option {} {} is not valid: give a percentage of the shorter side, 1 to 100",
                        option_label("crop_r"), r));
    } else if (w < 1 || h < 1) {
      bad(fmt::format("option {} {} needs {} and {} of at least 1 pixel (got {} and {}), or {}", label, *type,
                      option_label("crop_w"), option_label("crop_h"), w, h, option_label("crop_r")));
    }
    // The number of crops matters for multi alone; a center crop accepts any integer here.
    if (*type == "multi" && num != 5 && num != 10)
      bad(fmt::format("option {} multi needs {} 5 (corners and centre) or 10 (also mirrored), got {}", label,
                      option_label("crop_num"), num));
  }
}

}  // namespace

std::string option_label(const std::string& dest) {
  for (const auto& o : option_table())
    if (o.dest == dest) return o.flag == "--" + dest ? o.flag : o.flag + " (" + dest + ")";
  return dest;
}

void check_run_options(const args& a, bool image_package) {
  // The results are dropped: reading is the check, as a value of the wrong type throws.
  read([&] { return a.get_int("force_cpu"); });
  read([&] { return a.get_int("gpu_id"); });
  for (const char* name : {"prototxt", "caffemodel", "mean_file", "img_dir", "pred_dir"})
    read([&] { return a.get_text(name); });
  at_least(a, "data_size", 1, "the side of the network's input, 1 pixel or more");
  read([&] {
    read_input_options(a);  // image_ext and the other input settings with it
    check_compute_type_cpu(read_input_settings(a));
    return 0;
  });
  if (!image_package) return;
  check_resize(a);
  check_split(a);
  check_crop(a);
}

std::vector<std::string> switch_warnings(const args& a) {
  std::vector<std::string> lines;
  for (const char* name : switches) {
    if (!a.has(name)) continue;
    const value& v = a.get(name);
    // A value that holds no text leaves s null, so the number 1 is warned about just like the text
    // "true".
    if (const auto* s = std::get_if<std::string>(&v); s && (*s == "True" || *s == "False")) continue;
    lines.push_back(fmt::format("option {} is {}, which counts as off: only the text True switches it on "
                                "(write True to switch it on)",
                                option_label(name), repr(v)));
  }
  return lines;
}

std::vector<std::string> classes_without_threshold(const std::vector<std::string>& classes,
                                                   const threshold_map& thresholds) {
  std::vector<std::string> missing;
  for (const auto& c : classes)
    if (!thresholds.count(c)) missing.push_back(c);
  return missing;
}

void warn_run_settings(const args& a, const std::vector<std::string>& classes, const threshold_map& thresholds) {
  // The line goes in as an argument and not as the format, because an option's value may itself
  // hold braces.
  for (const auto& line : switch_warnings(a)) log_warning("{}", line);
  for (const auto& name : classes_without_threshold(classes, thresholds))
    log_warning("class '{}' has no threshold and there is no default: it can never be found", name);
}

}  // namespace cls_pred
