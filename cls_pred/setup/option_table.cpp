#include "cls_pred/setup/option_table.h"

#include <cctype>

#include <CLI/CLI.hpp>

#include "cls_pred/errors.h"

namespace cls_pred {

const std::vector<option_row>& option_table() {
  using k = option_row::kind;
  static const std::vector<option_row> table = {
      {"--force_cpu", "force_cpu", k::integer, std::int64_t{0}, "force to use CPU instead of GPU"},
      {"--gpu", "gpu_id", k::integer, std::int64_t{0}, "GPU id to use [0]"},
      {"--def", "prototxt", k::text, {}, "[Required] prototxt file defining the network"},
      {"--net", "caffemodel", k::text, {}, "[Required] model to test"},
      {"--mean", "mean_file", k::text, {}, "optional mean file"},
      {"--img_dir", "img_dir", k::text, {}, ""},
      {"--pred_dir", "pred_dir", k::text, {}, "pred result dir"},
      {"--save_img", "save_img", k::text, std::string("False"), "if save pred result images?"},
      {"--save_mark", "save_mark", k::text, std::string("False"), "draw cut and split lines"},
      {"--resize_w", "resize_w", k::integer, std::int64_t{-1}, ""},
      {"--resize_h", "resize_h", k::integer, std::int64_t{-1}, ""},
      {"--resize_scale", "resize_scale", k::real, 1.0, ""},
      {"--gray_image", "gray_image", k::text, std::string("False"), "gray image before pred"},
      {"--thresh_image", "thresh_image", k::text, std::string("False"), "thresh image before pred"},
      {"--splits_num", "splits_num", k::integer, std::int64_t{1}, ""},
      {"--splits_kernel", "splits_kernel", k::integer, std::int64_t{1}, ""},
      {"--splits_pad", "splits_pad", k::integer, std::int64_t{0}, ""},
      {"--crop_type", "crop_type", k::text, std::string("none"), ""},
      {"--crop_x", "crop_x", k::integer, std::int64_t{-1}, ""},
      {"--crop_y", "crop_y", k::integer, std::int64_t{-1}, ""},
      {"--crop_w", "crop_w", k::integer, std::int64_t{-1}, ""},
      {"--crop_h", "crop_h", k::integer, std::int64_t{-1}, ""},
      {"--crop_r", "crop_r", k::integer, std::int64_t{-1}, ""},
      {"--crop_num", "crop_num", k::integer, std::int64_t{-1}, ""},
      {"--data_size", "data_size", k::integer, std::int64_t{224}, ""},
  };
  return table;
}

args default_args() {
  std::vector<args::field> fields;
  for (const auto& o : option_table()) fields.emplace_back(o.dest, o.default_value);
  return args(std::move(fields));
}

namespace {

std::string metavar(const option_row& o) {
  std::string m = o.dest;
  std::transform(m.begin(), m.end(), m.begin(), [](unsigned char c) { return std::toupper(c); });
  return m;
}

std::string usage_line(const std::string& prog) {
  std::string line = "usage: " + prog + " [-h]";
  std::string out;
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
  const option_row* row;
  CLI::Option* option = nullptr;
  std::string s;
};

/// `text` as the option's type, with CLI11's own conversion rules.
value convert(const option_row& o, const std::string& text, const std::string& source) {
  const auto fail = [&](const char* wanted) -> value {
    const std::string message = "argument " + o.flag + ": '" + text + "' is not " + wanted;
    throw usage_error(message + (source.empty() ? "" : " (" + source + ")"), "", 2);
  };
  switch (o.type) {
    case option_row::integer: {
      std::int64_t i = 0;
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
  return text;
}

}  // namespace

std::string options_help(const std::string& prog) {
  std::string out = usage_line(prog) + "\n" + option_description + "\n\noptions:\n";
  out += "  -h, --help            show this help message and exit\n";
  for (const auto& o : option_table()) {
    std::string head = "  " + o.flag + " " + metavar(o);
    if (o.help.empty()) {
      out += head + "\n";
    } else if (head.size() < 22) {
      out += head + std::string(24 - head.size(), ' ') + o.help + "\n";
    } else {
      out += head + "\n" + std::string(24, ' ') + o.help + "\n";
    }
  }
  return out;
}

args parse_options(const std::vector<std::string>& argv, const std::string& prog, const std::string& source) {
  CLI::App app{option_description, prog};
  app.set_help_flag("-h,--help", "show this help message and exit");
  std::vector<slot> slots;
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
    throw usage_error("help requested", options_help(prog), 0);
  } catch (const CLI::ParseError& e) {
    std::string message = e.what();
    if (dynamic_cast<const CLI::ExtrasError*>(&e)) {
      // Name the stray arguments in the order the user wrote them, as argparse does.
      message = "unrecognized arguments:";
      for (const auto& a : app.remaining()) message += " " + a;
    }
    throw usage_error(message, usage_line(prog) + prog + ": error: " + message + "\n", 2);
  }

  std::vector<args::field> fields;
  for (const auto& s : slots) {
    value v = s.row->default_value;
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
