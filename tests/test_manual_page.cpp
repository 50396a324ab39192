// The manual page the build makes from the tool's option tables: every option there, and a page
// that groff reads without a warning.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "cls_pred/setup/option_table.h"
#include "fixtures/files.h"
#include "fixtures/tool_process.h"

namespace {

namespace fs = std::filesystem;
using testing::HasSubstr;

// The page is read from the build tree, so the build must have made it before these tests run.
const fs::path page = fs::path(CLS_PRED_BINARY_DIR) / "share/man/man1/cls_pred.1";

/// `flag` as the page writes it: bold, its hyphens as minus signs.
std::string bold_flag(const std::string& flag) {
  // Turns "--jobs" into "\-\-jobs". The font escapes around the flag are added by the caller.
  std::string out;
  for (const char c : flag) out += c == '-' ? std::string("\\-") : std::string(1, c);
  return out;
}

TEST(manual_page, holds_every_option_its_default_and_every_section) {
  const std::string roff = fixtures::slurp(page);
  ASSERT_FALSE(roff.empty()) << page;
  for (const auto& o : cls_pred::option_table()) {
    // The closing font escape is part of the search, so a flag that is the beginning of a longer
    // one does not match the longer one's entry.
    const auto at = roff.find("\\fB" + bold_flag(o.flag) + "\\fR");
    ASSERT_NE(at, std::string::npos) << o.flag;
    // The entry ends at the next .TP, which keeps a default belonging to a later option from
    // satisfying the check. With no .TP left, substr cuts the length at the end of the page.
    const std::string entry = roff.substr(at, roff.find(".TP", at) - at);
    EXPECT_THAT(entry, HasSubstr("(default: ")) << entry;
  }
  // One entry checked in full: bold flag, italic argument name, then the help text on its own
  // line.
  EXPECT_THAT(roff, HasSubstr("\\fB\\-\\-crop_type\\fR \\fICROP_TYPE\\fR\ncrops of each part (none, rect, center or multi)"));
  for (const char* flag : {"--model_config", "--jobs", "--shard", "--engine", "--resume", "--allow-partial",
                           "--labels-from-folders", "--precision", "--out"})
    EXPECT_THAT(roff, HasSubstr(bold_flag(flag))) << flag;
  for (const char* section : {".SH NAME\ncls_pred \\- ", ".SH SYNOPSIS", ".SH DESCRIPTION", ".SH OPTIONS",
                              ".SH COMMANDS", ".SH \"EXIT STATUS\"", ".SH ENVIRONMENT\n.TP\n.B CLS_PRED_ENGINE",
                              ".SH FILES", ".SH EXAMPLES", ".SH \"SEE ALSO\"", ".SS \"merge\"", ".SS \"convert\""})
    EXPECT_THAT(roff, HasSubstr(section));
}

TEST(manual_page, groff_reads_it_without_a_warning) {
  fixtures::temp_dir scratch("manual_page");
  // -ww turns on groff's warnings and -z suppresses the formatted output. A warning can leave the
  // exit status at 0, hence the separate check that stderr is empty.
  const auto r = fixtures::run_program({"/usr/bin/groff", "-man", "-Tutf8", "-ww", "-z", page.string()}, scratch.path);
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.err, "");
  // The options after -P reach the terminal driver and turn off colour escapes, overstriking and
  // underlining, so the heading stays a plain searchable string.
  const auto shown =
      fixtures::run_program({"/usr/bin/groff", "-man", "-Tascii", "-P", "-cbou", page.string()}, scratch.path);
  EXPECT_THAT(shown.out, HasSubstr("EXIT STATUS"));
}

}  // namespace
