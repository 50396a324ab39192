// --help: every predictor option with its text, default and valid values, the tool's options
// too; a mistyped option name gets the nearest one suggested.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "cls_pred/errors.h"
#include "cls_pred/setup/option_table.h"
#include "fixtures/files.h"
#include "fixtures/tool_process.h"

using namespace cls_pred;
using testing::HasSubstr;
using testing::Not;

namespace {

/// The help entry of `flag`: its head line and the lines indented below it, joined by spaces.
std::string entry_of(const std::string& help, const std::string& flag) {
  const auto lines = fixtures::lines_of(help);
  std::string entry;
  for (std::size_t i = 0; i < lines.size(); ++i) {
    // The space after the flag makes this match the whole name: looking for "--save_img" passes
    // over a line that starts with "  --save_img_x ". `rfind` with position 0 tests only the start
    // of the line.
    if (lines[i].rfind("  " + flag + " ", 0) != 0) continue;
    entry = lines[i];
    // Text lines are indented by 24 spaces and a head line by two, so the next option's head line
    // ends the entry. The indent is cut off and one space put in, so a phrase wrapped over two
    // lines can still be found as one string.
    for (std::size_t j = i + 1; j < lines.size() && lines[j].rfind(std::string(24, ' '), 0) == 0; ++j)
      entry += " " + lines[j].substr(24);
    break;
  }
  // Empty when no line starts with the flag; callers see that as a failed match.
  return entry;
}

TEST(help, every_predictor_option_has_a_text_its_default_and_its_valid_values) {
  const std::string help = options_help();
  for (const auto& o : option_table()) {
    SCOPED_TRACE(o.flag);
    const std::string entry = entry_of(help, o.flag);
    ASSERT_FALSE(entry.empty()) << help;
    if (!o.help.empty()) {
      EXPECT_THAT(entry, HasSubstr(o.help));  // the table's own text, as it stands
    }
    // An option without a default holds `monostate`, which the help must show as "none".
    const std::string shown = std::holds_alternative<std::monostate>(o.default_value) ? "none" : str(o.default_value);
    EXPECT_THAT(entry, HasSubstr("(default: " + shown + ")"));
    // Catches an entry that is only flag, dest and default: it must be more than eight characters
    // longer than those. For an option whose `help` is empty in the table, this is the sole check
    // that some text is printed.
    EXPECT_GT(entry.size(), ("  " + o.flag + " " + o.dest + " (default: " + shown + ")").size() + 8) << entry;
  }
  EXPECT_THAT(entry_of(help, "--crop_type"), HasSubstr("none, rect, center or multi"));
  for (const char* flag : {"--save_img", "--save_mark", "--gray_image", "--thresh_image"})
    EXPECT_THAT(entry_of(help, flag), HasSubstr("True or False; only the exact text True switches it on"));
}

TEST(help, the_tool_lists_its_own_options_and_suggests_the_nearest_for_a_typo) {
  fixtures::temp_dir t;
  const auto help = fixtures::run_tool({"--help"}, t.path);
  EXPECT_EQ(help.status, 0);
  // The newline and two spaces before the name, and the space after it, match a head line only,
  // not a mention inside another option's text.
  for (const char* flag : {"--model_config", "--log_level", "--shard", "--jobs", "--ext", "--top_k", "--report", "--allow-empty",
                           "--resume", "--check", "--version"})
    EXPECT_THAT(help.out, HasSubstr("\n  " + std::string(flag) + " ")) << flag;
  EXPECT_THAT(entry_of(help.out, "--data_size"), HasSubstr("side in pixels of the square network input (default: 224)"));

  const auto config = t.write("m.json", R"({"classes": ["a"], "default_threshold": 0.5})").string();
  struct typo {
    std::string typed, suggested;
  };
  for (const auto& c : std::vector<typo>{{"--save_imgg", "--save_img"},
                                         {"--gpu_id", "--gpu"},  // the field's name as an option
                                         {"--crop-type", "--crop_type"},
                                         {"--alow-empty", "--allow-empty"},
                                         {"--model_cfg", "--model_config"},
                                         {"--topk", "--top_k"},
                                         {"--resum", "--resume"}}) {
    const auto r = fixtures::run_tool({"--model_config", config, "--img_dir", t.path.string(), c.typed, "1"}, t.path);
    EXPECT_EQ(r.status, 2) << r.err;
    EXPECT_THAT(r.err, HasSubstr("unrecognized argument " + c.typed + " (did you mean " + c.suggested + "?)"));
  }
  // No option name is near "--zzz", so the error must come without a suggestion.
  const auto far = fixtures::run_tool({"--model_config", config, "--img_dir", t.path.string(), "--zzz", "1"}, t.path);
  EXPECT_EQ(far.status, 2);
  EXPECT_THAT(far.err, HasSubstr("unrecognized argument --zzz"));
  EXPECT_THAT(far.err, Not(HasSubstr("did you mean")));

  // A library host's parse says the same.
  try {
    // The message differs from the tool's: plural "arguments", and the value 32 listed after the
    // name.
    parse_options({"--data_sise", "32"});
    ADD_FAILURE() << "no error";
  } catch (const usage_error& e) {
    EXPECT_THAT(e.text(), HasSubstr("unrecognized arguments: --data_sise 32 (did you mean --data_size?)"));
  }
}

}  // namespace
