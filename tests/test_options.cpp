// The option table: defaults, conversions, renamed options and parse failures.
#include <gtest/gtest.h>

#include "cls_pred/cls_pred.h"
#include "fixtures/capture.h"
#include "fixtures/error_of.h"
#include "fixtures/test_name.h"

using namespace cls_pred;

namespace {

// Takes the list by value so that a test can pass a braced list, an empty one included.
args parse(std::vector<std::string> argv) { return parse_options(argv); }

TEST(options, empty_list_gives_every_default_in_table_order) {
  const args a = parse({});
  // Three expectations depend on the table's length: this count, the text below, and the 26 in
  // reparse_discards_set_args_and_set_arg, which is these 25 plus one added name. A new option
  // changes them all.
  ASSERT_EQ(a.size(), 25u);
  EXPECT_EQ(a.to_string(),
            "Namespace(force_cpu=0, gpu_id=0, prototxt=None, caffemodel=None, mean_file=None, img_dir=None, "
            "pred_dir=None, save_img='False', save_mark='False', resize_w=-1, resize_h=-1, resize_scale=1.0, "
            "gray_image='False', thresh_image='False', splits_num=1, splits_kernel=1, splits_pad=0, "
            "crop_type='none', crop_x=-1, crop_y=-1, crop_w=-1, crop_h=-1, crop_r=-1, crop_num=-1, "
            "data_size=224)");
}

struct parsed_case {
  std::vector<std::string> argv;
  std::string dest;
  // Compared together with its type, so the table spells out std::int64_t{1} or 2.0; an integer 2
  // would not equal the real 2.0.
  value expected;
};

// GoogleTest finds this by argument-dependent lookup, so it must stay in the namespace of
// parsed_case. Failure messages then show the arguments instead of a dump of bytes.
void PrintTo(const parsed_case& c, std::ostream* os) {
  for (const auto& a : c.argv) *os << a << ' ';
}

class option_values : public ::testing::TestWithParam<parsed_case> {};

TEST_P(option_values, converts_to_the_option_type) {
  const auto& c = GetParam();
  EXPECT_EQ(parse(c.argv).get(c.dest), c.expected) << c.argv[0];
}

// Beyond plain conversion, the rows fix some parsing rules: a value may begin with a dash (-1, -7,
// -dir-), flag=value works like two arguments, "2" for a real option becomes 2.0, and of two --gpu
// flags the last wins, giving 3. Several flags differ from the name they fill, as --def does from
// prototxt.
INSTANTIATE_TEST_SUITE_P(
    table, option_values,
    ::testing::Values(parsed_case{{"--gpu", "1"}, "gpu_id", std::int64_t{1}},
                      parsed_case{{"--def", "a.prototxt"}, "prototxt", std::string("a.prototxt")},
                      parsed_case{{"--net", "w.caffemodel"}, "caffemodel", std::string("w.caffemodel")},
                      parsed_case{{"--mean", "m.npy"}, "mean_file", std::string("m.npy")},
                      parsed_case{{"--crop_x", "-1"}, "crop_x", std::int64_t{-1}},
                      parsed_case{{"--crop_y", "-7"}, "crop_y", std::int64_t{-7}},
                      parsed_case{{"--resize_scale", "0.5"}, "resize_scale", 0.5},
                      parsed_case{{"--resize_scale", "2"}, "resize_scale", 2.0},
                      parsed_case{{"--save_img", "True"}, "save_img", std::string("True")},
                      parsed_case{{"--img_dir", "-dir-"}, "img_dir", std::string("-dir-")},
                      parsed_case{{"--data_size=227"}, "data_size", std::int64_t{227}},
                      parsed_case{{"--gpu", "1", "--gpu", "3"}, "gpu_id", std::int64_t{3}}),
    [](const auto& info) {
      // Test names must be unique within the suite. The flag alone would clash for the two
      // --resize_scale rows, so every argument goes into the name.
      std::string words;
      for (const auto& a : info.param.argv) words += a + " ";
      return fixtures::test_name(words);
    });

TEST(options, switches_are_on_only_for_exact_True) {
  for (const auto& [text, on] : std::vector<std::pair<std::string, bool>>{
           {"True", true}, {"true", false}, {"1", false}, {"TRUE", false}, {"False", false}}) {
    EXPECT_EQ(parse({"--save_img", text}).is_on("save_img"), on) << text;
  }
  EXPECT_FALSE(parse({}).is_on("save_mark"));
}

TEST(options, bad_arguments_fail_with_usage_and_status_2) {
  // In order: a field name used where the flag is --gpu, a fraction and a word for integer
  // options, a flag without its value, a bare positional argument, and an unknown flag.
  const std::vector<std::vector<std::string>> bad = {
      {"--gpu_id", "1"}, {"--resize_w", "1.5"}, {"--gpu", "one"}, {"--data_size"}, {"stray"}, {"--nosuch", "1"}};
  for (const auto& argv : bad) {
    try {
      parse(argv);
      // Non-fatal, so the remaining cases still run after one is wrongly accepted.
      ADD_FAILURE() << "accepted " << argv[0];
    } catch (const usage_error& e) {
      EXPECT_EQ(e.exit_code(), 2) << argv[0];
      EXPECT_NE(e.text().find("usage: cls_pred"), std::string::npos) << e.text();
      EXPECT_NE(e.text().find("cls_pred: error: "), std::string::npos) << e.text();
    }
  }
}

TEST(options, stray_arguments_are_named_in_the_order_given) {
  try {
    // The known pairs around the stray ones are consumed, so only "--bogus x" is left to report.
    parse({"--gpu", "1", "--bogus", "x", "--def", "p"});
    FAIL();
  } catch (const usage_error& e) {
    EXPECT_NE(e.text().find("unrecognized arguments: --bogus x"), std::string::npos) << e.text();
  }
}

TEST(options, help_lists_every_option_and_exits_0) {
  // Help leaves the parser through the same exception as a bad argument; only the exit code, 0
  // against 2, tells them apart.
  try {
    parse({"--help"});
    FAIL() << "help did not stop the parse";
  } catch (const usage_error& e) {
    EXPECT_EQ(e.exit_code(), 0);
    EXPECT_NE(e.text().find("Test a classification network"), std::string::npos);
    for (const auto& spec : option_table()) EXPECT_NE(e.text().find(spec.flag), std::string::npos) << spec.flag;
    EXPECT_NE(e.text().find("[Required] model to test"), std::string::npos);
  }
}

TEST(options, readers_name_the_option_when_the_type_differs) {
  args a = parse({});
  // set accepts text in an integer field; the mismatch surfaces only when get_int reads it.
  a.set("gpu_id", std::string("3"));
  try {
    a.get_int("gpu_id");
    FAIL();
  } catch (const option_type_error& e) {
    EXPECT_NE(std::string(e.what()).find("gpu_id"), std::string::npos) << e.what();
  }
  // An integer field may be read as a real, 224 giving 224.0, and an unset text field reads as an
  // empty optional.
  EXPECT_EQ(a.get_real("data_size"), 224.0);
  EXPECT_FALSE(a.get_text("prototxt").has_value());
}

TEST(options, integer_ranges_are_checked_in_one_place_naming_option_and_flag) {
  struct c {
    std::string name;
    value v;
    std::int64_t lo, hi;
    std::string message;  // empty: the value is in range
  };
  // Both bounds are inclusive: with 1 to 10, the values 1 and 10 pass while 0 and 11 fail. The
  // caller's last argument supplies the words after "must be".
  for (const auto& k : std::vector<c>{
           {"data_size", std::int64_t{0}, 1, 10, "option data_size (--data_size) must be pixels, got 0"},
           {"data_size", std::int64_t{11}, 1, 10, "option data_size (--data_size) must be pixels, got 11"},
           {"data_size", std::int64_t{1}, 1, 10, ""},
           {"data_size", std::int64_t{10}, 1, 10, ""},
           {"gpu_id", std::int64_t{-1}, 0, 5, "option gpu_id (--gpu) must be pixels, got -1"},
           {"jobs", std::int64_t{0}, 1, 4, "option jobs must be pixels, got 0"},  // no flag: not in the table
       }) {
    SCOPED_TRACE(k.name + " " + str(k.v));
    args a = parse({});
    a.set(k.name, k.v);
    if (k.message.empty()) {
      EXPECT_EQ(a.get_int_within(k.name, k.lo, k.hi, "pixels"), std::get<std::int64_t>(k.v));
    } else {
      EXPECT_EQ(fixtures::error_of([&] { a.get_int_within(k.name, k.lo, k.hi, "pixels"); }), k.message);
    }
  }
  args a = parse({});
  // 1 << 31 is 2147483648, one above the largest 32-bit integer, while its negative is exactly the
  // smallest and must pass.
  a.set("crop_w", std::int64_t{1} << 31);
  EXPECT_EQ(fixtures::error_of([&] { a.get_int32("crop_w"); }),
            "option crop_w (--crop_w) must be an integer of 32 bits, got 2147483648");
  a.set("crop_w", -(std::int64_t{1} << 31));
  // Written as a subtraction because 2147483648 does not fit a 32-bit int literal.
  EXPECT_EQ(a.get_int32("crop_w"), -2147483647 - 1);
}

TEST(predictor_options, parse_writes_two_debug_lines_only_on_success) {
  // Must exist before the predictor, whose constructor already parses and logs.
  fixtures::host_guard g;
  ::cls_pred::cls_pred p(fixtures::config(), std::vector<std::string>{"--gpu", "2"});
  auto debug = g.host->texts(log_level::debug);
  ASSERT_EQ(debug.size(), 2u);
  EXPECT_EQ(debug[0], "Called with args:");
  EXPECT_EQ(debug[1], p._args.to_string());
  // Drops the two lines of the successful parse, so the emptiness check below sees only what the
  // failed one logs.
  g.host->lines.clear();
  EXPECT_THROW(p._parse_args(std::vector<std::string>{"--gpu", "x"}), usage_error);
  EXPECT_TRUE(g.host->lines.empty());
  EXPECT_EQ(p._args.get_int("gpu_id"), 2);  // a failed parse keeps the old record
}

TEST(predictor_options, null_args_parse_the_process_arguments) {
  fixtures::host_guard g;
  // The first entry is the program name and is skipped, so parsing starts at --gpu.
  g.host->argv = std::vector<std::string>{"host.py", "--gpu", "5"};
  ::cls_pred::cls_pred p(fixtures::config(), std::nullopt);
  EXPECT_EQ(p._args.get_int("gpu_id"), 5);
  // With only the program name left, the earlier 5 must give way to the default.
  g.host->argv = std::vector<std::string>{"host.py"};
  p._parse_args();
  EXPECT_EQ(p._args.to_string(), default_args().to_string());
}

TEST(predictor_options, reparse_discards_set_args_and_set_arg) {
  ::cls_pred::cls_pred p(fixtures::config(), std::vector<std::string>{});
  // set_args updates names the record already has and drops others, whereas set_arg below adds a
  // new one.
  p.set_args({{"gpu_id", std::int64_t{3}}, {"no_such_field", std::int64_t{1}}});
  EXPECT_EQ(p._args.get("gpu_id"), value(std::int64_t{3}));
  EXPECT_FALSE(p._args.has("no_such_field"));
  p.set_args({{"gpu_id", std::string("3")}});
  EXPECT_EQ(p._args.get("gpu_id"), value(std::string("3")));  // stored unchanged
  p.set_args({});
  p.set_arg("extra", 1.5);
  // 25 table options plus "extra"; the empty set_args call changed nothing in the count.
  EXPECT_EQ(p._args.size(), 26u);
  p._parse_args(std::vector<std::string>{});
  // The new parse starts from the defaults, so both the text "3" in gpu_id and the added name are
  // gone.
  EXPECT_EQ(p._args.to_string(), default_args().to_string());
}

}  // namespace
