// The bash completion the build makes from the tool's option tables, run in bash the way bash
// runs it on a Tab: COMP_WORDS and COMP_CWORD set, then COMPREPLY read back.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "cls_pred/setup/option_table.h"
#include "fixtures/files.h"
#include "fixtures/test_name.h"
#include "fixtures/tool_process.h"

namespace {

namespace fs = std::filesystem;
using words = std::vector<std::string>;

// Runs the built completion script in a real bash: complete() passes the words to a child shell,
// which sources the script, calls _cls_pred and prints the candidates. The fixture makes a small
// tree of files and folders to complete in, and a separate folder for the output of bash, so that
// output cannot turn up among the candidates. The table cases compare the exact sorted list; the
// last test only requires certain flags to be present.
const fs::path script = fs::path(CLS_PRED_BINARY_DIR) / "share/bash-completion/completions/cls_pred";

/// What the completion offers for the command line `line`, the last word being completed, run in
/// `dir` (the output of bash kept in `scratch`); sorted.
words complete(const words& line, const fs::path& dir, const fs::path& scratch) {
  // After -c, "bash" becomes $0, then come the script and the folder; shift 2 leaves just the
  // words of the line. The startup files are skipped so a user's own settings cannot change the
  // result. complete -p fails, and the shell exits with 1, when sourcing registered nothing for
  // cls_pred.
  words argv = {"/bin/bash", "--norc", "--noprofile", "-c",
                "script=$1 dir=$2; shift 2; COMP_WORDS=(\"$@\"); COMP_CWORD=$((${#COMP_WORDS[@]} - 1)); "
                "cd \"$dir\" && source \"$script\" && complete -p cls_pred >/dev/null || exit 1; _cls_pred; "
                "for w in \"${COMPREPLY[@]}\"; do printf '%s\\n' \"$w\"; done",
                "bash", script.string(), dir.string()};
  // Each word stays an argument of its own, even an empty one: {"cls_pred", ""} gives two
  // COMP_WORDS and COMP_CWORD 1, a Tab after a space.
  argv.insert(argv.end(), line.begin(), line.end());
  const auto r = fixtures::run_program(argv, scratch);
  // EXPECT rather than ASSERT, which cannot be used in a function that returns a value.
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.err, "");
  words offered = fixtures::lines_of(r.out);
  // Byte order, which the expected lists must follow and the binary searches below rely on.
  std::sort(offered.begin(), offered.end());
  return offered;
}

class shell_completion : public testing::Test {
 protected:
  void SetUp() override {
    // A fatal failure here keeps the test body from running.
    ASSERT_TRUE(fs::is_regular_file(script)) << script;
    fs::create_directories(tmp.path / "models");
    fs::create_directories(tmp.path / "photos");
    fs::create_directories(tmp.path / "results");
    std::ofstream(tmp.path / "models/cifar10.json") << "{}";
    // Shares the prefix "photo" with the folder photos, so one case sees both names and a folder
    // option only the second.
    std::ofstream(tmp.path / "photo list.txt") << "";
  }
  fixtures::temp_dir tmp{"completion"}, scratch{"completion_output"};
};

struct completion_case {
  const char* name;
  words line;  ///< the command line up to the word being completed (the last)
  words offered;
};

// The quotes make an empty last word visible in a failure message.
void PrintTo(const completion_case& c, std::ostream* os) {
  for (const auto& w : c.line) *os << "'" << w << "' ";
}

// WithParamInterface adds only the parameter; TestWithParam would bring in a second testing::Test
// base.
class shell_completions : public shell_completion, public testing::WithParamInterface<completion_case> {};

TEST_P(shell_completions, offers_what_the_tool_takes_there) {
  EXPECT_EQ(complete(GetParam().line, tmp.path, scratch.path), GetParam().offered);
}

// Bash splits a line at "=", so --log_level=e arrives as three words after cls_pred with
// COMP_CWORD 3. When "=" itself is the last word, every value is expected.
INSTANTIATE_TEST_SUITE_P(
    cases, shell_completions,
    testing::Values(
        completion_case{"a command", {"cls_pred", "me"}, {"merge"}},
        completion_case{"every command", {"cls_pred", ""}, {"calibrate", "convert", "eval", "merge", "report", "tune"}},
        completion_case{"a tool option", {"cls_pred", "--mod"}, {"--model_config"}},
        completion_case{"predictor options by prefix", {"cls_pred", "--model_config", "m.json", "--crop_"},
                        {"--crop_h", "--crop_num", "--crop_r", "--crop_type", "--crop_w", "--crop_x", "--crop_y"}},
        completion_case{"an engine", {"cls_pred", "--engine", "n"}, {"native"}},
        completion_case{"the crop types", {"cls_pred", "--crop_type", ""}, {"center", "multi", "none", "rect"}},
        completion_case{"a switch value", {"cls_pred", "--save_img", "T"}, {"True"}},
        completion_case{"a value after an equals sign", {"cls_pred", "--log_level", "=", "e"}, {"error"}},
        completion_case{"every value after an equals sign", {"cls_pred", "--log_level", "="}, {"debug", "error", "info"}},
        completion_case{"nothing for a number", {"cls_pred", "--jobs", ""}, {}},
        completion_case{"a file", {"cls_pred", "--model_config", "models/"}, {"models/cifar10.json"}},
        completion_case{"a file name with a space", {"cls_pred", "--list", "photo"}, {"photo list.txt", "photos"}},
        completion_case{"only folders for a folder", {"cls_pred", "--img_dir", "p"}, {"photos"}},
        completion_case{"a result folder", {"cls_pred", "report", "r"}, {"results"}},
        completion_case{"a command's own option", {"cls_pred", "merge", "results", "--allow"}, {"--allow-partial"}},
        completion_case{"no option of a run in a command", {"cls_pred", "eval", "results", "--mod"}, {}},
        completion_case{"an option of tune", {"cls_pred", "tune", "results", "--mod"}, {"--model_config"}},
        completion_case{"a folder for report's images", {"cls_pred", "report", "results", "--img_dir", ""},
                        {"models", "photos", "results"}}),
    fixtures::by_name);

TEST_F(shell_completion, offers_every_predictor_option) {
  const words offered = complete({"cls_pred", "--"}, tmp.path, scratch.path);
  // Flags come from the table itself, so an option added there is checked without a change here.
  for (const auto& o : cls_pred::option_table())
    EXPECT_TRUE(std::binary_search(offered.begin(), offered.end(), o.flag)) << o.flag;
  for (const char* tool_flag : {"--help", "--version", "--model_config", "--jobs", "--resume", "--check", "--report"})
    EXPECT_TRUE(std::binary_search(offered.begin(), offered.end(), tool_flag)) << tool_flag;
}

}  // namespace
