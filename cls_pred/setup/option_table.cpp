/*
 * Turns a list of command-line arguments into the ordered `args` record, and writes the usage,
 * help and error text that goes with it. A single static table drives all of it: parsing,
 * defaults, usage line and help text walk the same rows, so a new row shows up in each of them.
 * Parsing has two stages: CLI11 only collects raw text per option, then `convert` gives that text
 * its type. Help requests and bad input both leave as a `usage_error`, carrying 0 for help and 2
 * for a mistake.
 */
#include "cls_pred/setup/option_table.h"

#include <algorithm>
#include <cctype>
#include <optional>

#include <CLI/CLI.hpp>

#include "cls_pred/errors.h"

namespace cls_pred {

// Built on the first call and kept for the life of the program, so pointers to its rows stay
// valid; `slot` relies on that. Row order is also the order of the fields in the record and of the
// entries in usage and help.
const std::vector<option_row>& option_table() {
  using k = option_row::kind;
  // Integer defaults are spelled as `std::int64_t`, the type `convert` returns for them, so a
  // field has the same type whether it was typed or left at its default.
  static const std::vector<option_row> table = {
      {"--force_cpu", "force_cpu", k::integer, std::int64_t{0}, "force to use CPU instead of GPU", false},
      {"--gpu", "gpu_id", k::integer, std::int64_t{0}, "GPU id to use [0]", false},
      {"--def", "prototxt", k::text, {}, "[Required] prototxt file defining the network", true},
      {"--net", "caffemodel", k::text, {}, "[Required] model to test", true},
      {"--mean", "mean_file", k::text, {}, "optional mean file", true},
      {"--img_dir", "img_dir", k::text, {}, "", true},
      {"--pred_dir", "pred_dir", k::text, {}, "pred result dir", true},
      {"--save_img", "save_img", k::text, std::string("False"), "if save pred result images?", false},
      {"--save_mark", "save_mark", k::text, std::string("False"), "draw cut and split lines", false},
      {"--resize_w", "resize_w", k::integer, std::int64_t{-1}, "", false},
      {"--resize_h", "resize_h", k::integer, std::int64_t{-1}, "", false},
      {"--resize_scale", "resize_scale", k::real, 1.0, "", false},
      {"--gray_image", "gray_image", k::text, std::string("False"), "gray image before pred", false},
      {"--thresh_image", "thresh_image", k::text, std::string("False"), "thresh image before pred", false},
      {"--splits_num", "splits_num", k::integer, std::int64_t{1}, "", false},
      {"--splits_kernel", "splits_kernel", k::integer, std::int64_t{1}, "", false},
      {"--splits_pad", "splits_pad", k::integer, std::int64_t{0}, "", false},
      {"--crop_type", "crop_type", k::text, std::string("none"), "", false},
      {"--crop_x", "crop_x", k::integer, std::int64_t{-1}, "", false},
      {"--crop_y", "crop_y", k::integer, std::int64_t{-1}, "", false},
      {"--crop_w", "crop_w", k::integer, std::int64_t{-1}, "", false},
      {"--crop_h", "crop_h", k::integer, std::int64_t{-1}, "", false},
      {"--crop_r", "crop_r", k::integer, std::int64_t{-1}, "", false},
      {"--crop_num", "crop_num", k::integer, std::int64_t{-1}, "", false},
      {"--data_size", "data_size", k::integer, std::int64_t{224}, "", false},
  };
  return table;
}

// Gives the same fields, in the same order, as `parse_options` does for an empty argument list.
args default_args() {
  std::vector<args::field> fields;
  for (const auto& o : option_table()) fields.emplace_back(o.dest, o.default_value);
  return args(std::move(fields));
}

namespace {

// The placeholder comes from the field name, not the flag: `--gpu` is shown as `--gpu GPU_ID`.
std::string metavar(const option_row& o) {
  std::string m = o.dest;
  // The `unsigned char` parameter matters: `std::toupper` is undefined for negative values, which
  // a plain char may hold.
  std::transform(m.begin(), m.end(), m.begin(), [](unsigned char c) { return std::toupper(c); });
  return m;
}

std::string usage_line(const std::string& prog) {
  std::string line = "usage: " + prog + " [-h]";
  std::string out;
  // 7 is the length of "usage: ". For the program name "pred" the indent is 12, the column of the
  // bracket in "[-h]". Each item brings its own leading space, so a continuation line starts with
  // one space less, 11, and its first bracket still lands in column 12.
  const std::string indent(7 + prog.size() + 1, ' ');
  for (const auto& o : option_table()) {
    std::string item = " [" + o.flag + " " + metavar(o) + "]";
    if (line.size() + item.size() > 80) {
      out += line + "\n";
      line = indent.substr(0, indent.size() - 1);
    }
    line += item;
  }
  return out + line + "\n";
}

// The value as written; converted after the parse, so that only the last occurrence counts and a
// bad value is named as the user wrote it.
struct slot {
  // Points into the static table, not owned.
  const option_row* row;
  CLI::Option* option = nullptr;
  // CLI11 writes here through a reference taken in `parse_options`, so a slot must not move
  // between registration and the end of the parse.
  std::string s;
};

/// `text` as the option's type, with CLI11's own conversion rules.
value convert(const option_row& o, const std::string& text, const std::string& source) {
  // Always throws; the `value` return type only lets the cases below write `return fail(...)`. The
  // usage text is left empty because the program name is not known here; `parse_options` catches
  // the error and adds it.
  const auto fail = [&](const char* wanted) -> value {
    const std::string message = "argument " + o.flag + ": '" + text + "' is not " + wanted;
    throw usage_error(message + (source.empty() ? "" : " (" + source + ")"), "", 2);
  };
  switch (o.type) {
    case option_row::integer: {
      std::int64_t i = 0;
      // The whole text has to be a number: "12x" is refused rather than read as 12.
      if (!CLI::detail::lexical_cast(text, i)) return fail("an integer");
      return i;
    }
    case option_row::real: {
      double d = 0;
      if (!CLI::detail::lexical_cast(text, d)) return fail("a number");
      return d;
    }
    case option_row::text: break;
  }
  // Text is passed on unchanged, without a comparison against `option_choices`.
  return text;
}

}  // namespace

namespace {

// What the table itself leaves without a help text, and the values the fixed-value options take.
std::string own_help(const std::string& dest) {
  static const std::vector<std::pair<std::string, std::string>> texts = {
      {"img_dir", "folder of the images to classify"},
      {"resize_w", "width to resize each image to, -1 for none; alone, the height keeps the aspect ratio"},
      {"resize_h", "height to resize each image to, -1 for none; alone, the width keeps the aspect ratio"},
      {"resize_scale", "when neither width nor height is given, both sides times this (above 0)"},
      {"splits_num", "cut the longer side into this many equal strips (1 or more)"},
      {"splits_kernel", "strips per part, 1 to splits_num; the parts slide by one strip"},
      {"splits_pad", "widen each part by this many pixels at both ends (0 or more)"},
      {"crop_type", "crops of each part"},
      {"crop_x", "left edge of the rect crop (0 or more)"},
      {"crop_y", "top edge of the rect crop (0 or more)"},
      {"crop_w", "crop width for rect, center and multi (1 or more)"},
      {"crop_h", "crop height for rect, center and multi (1 or more)"},
      {"crop_r", "center and multi, instead of crop_w/crop_h: a square of this percent (1 to 100) of the "
                 "part's shorter side"},
      {"crop_num", "multi: 5 (corners and centre) or 10 (also mirrored)"},
      {"data_size", "side in pixels of the square network input"},
  };
  // A linear search by field name; a field not listed gives an empty text.
  for (const auto& [d, text] : texts)
    if (d == dest) return text;
  return "";
}


/// `text` in lines of at most 80 columns, each after `indent` spaces but the first.
std::string wrapped(const std::string& text, std::size_t first_column, std::size_t indent) {
  std::string out, line;
  std::size_t column = first_column;
  std::size_t start = 0;
  while (start < text.size()) {
    std::size_t end = text.find(' ', start);
    if (end == std::string::npos) end = text.size();
    const std::string word = text.substr(start, end - start);
    // `column` is where the current line's text starts, so with 24 there is room for 56
    // characters. A word too long for any line is still placed whole, since an empty line is never
    // broken.
    if (!line.empty() && column + line.size() + 1 + word.size() > 80) {
      out += line + "\n" + std::string(indent, ' ');
      column = indent;
      line.clear();
    }
    line += (line.empty() ? "" : " ") + word;
    start = end + 1;
  }
  return out + line;
}

// A switch is recognised by its default alone: a text option that starts as "False". The type test
// comes before `std::get`, which would throw for a text option without a default, such as
// `prototxt`.
bool is_switch(const option_row& o) {
  return o.type == option_row::text && std::holds_alternative<std::string>(o.default_value) &&
         std::get<std::string>(o.default_value) == "False";
}

}  // namespace

// The table's own text wins; `own_help` only fills in for rows whose help is empty, such as
// `img_dir`.
std::string option_help(const option_row& o) { return o.help.empty() ? own_help(o.dest) : o.help; }

std::string option_valid_values(const option_row& o) {
  if (o.dest == "crop_type") return "none, rect, center or multi";
  if (is_switch(o)) return "True or False; only the exact text True switches it on";
  return "";
}

// The same cases as `option_valid_values`, as a list; keep the two in step. An empty list means
// the option has no fixed set of values.
std::vector<std::string> option_choices(const option_row& o) {
  if (o.dest == "crop_type") return {"none", "rect", "center", "multi"};
  if (is_switch(o)) return {"True", "False"};
  return {};
}

std::string options_help(const std::string& prog) {
  std::string out = usage_line(prog) + "\n" + option_description + "\n\noptions:\n";
  out += "  -h, --help            show this help message and exit\n";
  for (const auto& o : option_table()) {
    std::string head = "  " + o.flag + " " + metavar(o);
    std::string text = option_help(o);
    if (const std::string valid = option_valid_values(o); !valid.empty()) text += " (" + valid + ")";
    text += " (default: " + (std::holds_alternative<std::monostate>(o.default_value) ? std::string("none")
                                                                                      : str(o.default_value)) + ")";
    // Help text starts at column 24. "  --gpu GPU_ID" is 14 long and gets 10 spaces of padding; "
    // --force_cpu FORCE_CPU" is 23 long, so its text begins on the next line.
    if (head.size() < 22) {
      out += head + std::string(24 - head.size(), ' ') + wrapped(text, 24, 24) + "\n";
    } else {
      out += head + "\n" + std::string(24, ' ') + wrapped(text, 24, 24) + "\n";
    }
  }
  return out;
}

// Picks the candidate with the smallest edit distance (insert, delete or replace one character),
// or nothing when all are too far off.
std::optional<std::string> nearest_option(const std::string& typed, const std::vector<std::string>& known) {
  const auto distance = [](const std::string& a, const std::string& b) {
    std::vector<std::size_t> row(b.size() + 1);
    for (std::size_t j = 0; j <= b.size(); ++j) row[j] = j;
    for (std::size_t i = 1; i <= a.size(); ++i) {
      std::size_t diagonal = row[0];
      row[0] = i;
      for (std::size_t j = 1; j <= b.size(); ++j) {
        // One row serves for the whole distance table, so the old cell is saved before it is
        // overwritten: it is the diagonal neighbour of the next column.
        const std::size_t up = row[j];
        row[j] = std::min({row[j] + 1, row[j - 1] + 1, diagonal + (a[i - 1] == b[j - 1] ? 0 : 1)});
        diagonal = up;
      }
    }
    return row[b.size()];
  };
  std::optional<std::string> best;
  // One more than the largest distance accepted, because the test below is strict. Up to 2 edits
  // are allowed, or a third of the typed length if that is more: 4 for 12 characters. On a tie the
  // earlier candidate stays.
  std::size_t best_distance = std::max<std::size_t>(2, typed.size() / 3) + 1;
  for (const auto& k : known)
    if (const std::size_t d = distance(typed, k); d < best_distance) {
      best = k;
      best_distance = d;
    }
  return best;
}

// The result starts with a space, ready to append to a message, and is empty when nothing is
// close. Names in `more` are compared ahead of the table's flags, so they win ties.
std::string option_suggestion(const std::string& typed, const std::vector<std::string>& more) {
  // A field's name written as an option string is the commonest slip: --gpu_id for --gpu.
  for (const auto& o : option_table())
    if (typed == "--" + o.dest && o.flag != typed) return " (did you mean " + o.flag + "?)";
  std::vector<std::string> known = more;
  for (const auto& o : option_table()) known.push_back(o.flag);
  // Drops an attached value, so "--gpuu=1" is compared as "--gpuu".
  const std::string name = typed.substr(0, typed.find('='));
  if (const auto nearest = nearest_option(name, known)) return " (did you mean " + *nearest + "?)";
  return "";
}

// `argv` holds the arguments alone; a program name among them would be reported as unrecognized.
args parse_options(const std::vector<std::string>& argv, const std::string& prog, const std::string& source) {
  CLI::App app{option_description, prog};
  app.set_help_flag("-h,--help", "show this help message and exit");
  std::vector<slot> slots;
  // CLI11 keeps a reference to each slot's string, so the vector must not reallocate while options
  // are being added.
  slots.reserve(option_table().size());
  for (const auto& o : option_table()) {
    slots.push_back(slot{&o, nullptr, {}});
    slot& s = slots.back();
    s.option = app.add_option(o.flag, s.s, o.help);
    // Like argparse: exactly one value each, the last occurrence wins.
    s.option->expected(1)->multi_option_policy(CLI::MultiOptionPolicy::TakeLast);
  }

  std::vector<std::string> reversed(argv.rbegin(), argv.rend());  // CLI11 consumes from the back
  try {
    app.parse(reversed);
  } catch (const CLI::CallForHelp&) {
    // The help comes from `options_help`, not from CLI11's own formatter.
    throw usage_error("help requested", options_help(prog), 0);
  } catch (const CLI::ParseError& e) {
    std::string message = e.what();
    if (dynamic_cast<const CLI::ExtrasError*>(&e)) {
      // Name the stray arguments in the order the user wrote them, as argparse does.
      message = "unrecognized arguments:";
      for (const auto& a : app.remaining()) message += " " + a;
      // Only the first stray argument that begins with a dash gets a suggestion; a stray value has
      // no flag to compare with.
      for (const auto& a : app.remaining())
        if (a.rfind("-", 0) == 0) {
          message += option_suggestion(a);
          break;
        }
    }
    throw usage_error(message, usage_line(prog) + prog + ": error: " + message + "\n", 2);
  }

  std::vector<args::field> fields;
  for (const auto& s : slots) {
    value v = s.row->default_value;
    // Tests whether the option occurred, not whether its text is empty, so an explicitly given
    // value always goes through `convert`. With "--gpu x --gpu 2" only the 2 arrives here, and the
    // x raises no error.
    if (s.option->count() > 0) {
      try {
        v = convert(*s.row, s.s, source);
      } catch (const usage_error& e) {
        throw usage_error(e.what(), usage_line(prog) + prog + ": error: " + e.what() + "\n", 2);
      }
    }
    fields.emplace_back(s.row->dest, std::move(v));
  }
  return args(std::move(fields));
}

}  // namespace cls_pred
