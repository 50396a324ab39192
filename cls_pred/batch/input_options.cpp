/*
 * Turns a run's raw option values into a checked input_options. Each option is looked up first,
 * and one that is absent or null keeps the struct's default. A present value must fit its type and
 * range, or an error quoting it ends the read. Checks between options come after the values they
 * compare.
 */
#include "cls_pred/batch/input_options.h"

#include <cmath>

#include <fmt/format.h>

#include "cls_pred/errors.h"
#include "cls_pred/network/input_settings.h"

namespace cls_pred {
namespace {

const value* given(const args& a, const char* field) {
  if (!a.has(field)) return nullptr;
  const value& v = a.get(field);
  return std::holds_alternative<std::monostate>(v) ? nullptr : &v;
}

[[noreturn]] void wrong(const char* field, const char* valid, const value& v) {
  throw error(fmt::format("option {} must be {}, got {}", field, valid, repr(v)));
}

// Spelling is exact: "true" or 2 falls through to wrong(), which throws, so no return follows it.
bool switch_value(const char* field, const value& v) {
  const std::string* t = std::get_if<std::string>(&v);
  const std::int64_t* i = std::get_if<std::int64_t>(&v);
  if (t && (*t == "True" || *t == "False")) return *t == "True";
  if (i && (*i == 0 || *i == 1)) return *i == 1;
  wrong(field, "True or False (or 1 or 0)", v);
}

}  // namespace

input_options read_input_options(const args& a) {
  input_options o;
  o.image_endings = read_input_settings(a).image_endings;
  if (const value* v = given(a, recursive_field)) o.recursive = switch_value(recursive_field, *v);
  if (const value* v = given(a, list_file_field)) {
    const std::string* t = std::get_if<std::string>(v);
    if (!t || t->empty()) wrong(list_file_field, "the path of a text file of image paths", *v);
    o.list_file = *t;
  }
  if (const value* v = given(a, video_ext_field)) {
    const std::string* t = std::get_if<std::string>(v);
    // A value that is not a string still goes to file_endings; only an empty string skips it.
    if (!t || !t->empty()) o.video_endings = file_endings(video_ext_field, *v);  // "" is none
  }
  if (const value* v = given(a, frame_step_field)) {
    const std::int64_t* i = std::get_if<std::int64_t>(v);
    if (!i || *i < 1) wrong(frame_step_field, "a whole number of at least 1", *v);
    o.frame_step = *i;
  }
  if (const value* v = given(a, frame_rate_field)) {
    const double* d = std::get_if<double>(v);
    const std::int64_t* i = std::get_if<std::int64_t>(v);
    // NAN stands for a value that is not a number: it fails `rate > 0`, so the negated test
    // rejects it along with 0 and negatives.
    const double rate = d ? *d : i ? static_cast<double>(*i) : NAN;
    if (!(rate > 0) || !std::isfinite(rate)) wrong(frame_rate_field, "a number of frames per second above 0", *v);
    // Relies on frame_step being read already; an explicit step of 1 equals the default and may
    // accompany a rate.
    if (o.frame_step != 1)
      throw error(fmt::format("options {} and {} are both set; give one of them", frame_step_field, frame_rate_field));
    o.frame_rate = rate;
  }
  for (const auto& e : o.video_endings)
    for (const auto& i : o.image_endings)
      if (e == i) throw error(fmt::format("option {} names '{}', an image ending too (option {})", video_ext_field, e, image_ext_field));
  return o;
}

}  // namespace cls_pred
