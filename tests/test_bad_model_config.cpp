// Model configuration files beyond the tool's own table of cases (test_cli.cpp): contents found by
// fuzzing and other hostile ones. Each is an error naming the file, exit status 1; never a crash.
#include <gtest/gtest.h>

#include "fixtures/tool_process.h"

namespace fs = std::filesystem;

namespace {

// Writes each hostile configuration over the same model.json in a scratch folder, runs the tool on
// it as a process, and checks the exit status and two parts of the error text: the prefix that
// names the file, and the wording of the fault. The two labels files are written first because
// some cases refer to them by relative name.
TEST(bad_model_config, hostile_contents_are_errors_naming_the_file) {
  fixtures::scratch_dir dir("bad_config");
  dir.write("empty.txt", "");
  dir.write("blank.txt", "\n\r\n\n");
  const struct {
    // The NUL case needs json to be a std::string of explicit length: 19 counts the whole text
    // with the NUL at offset 15. Built without a length, the string would end at the NUL.
    std::string what, json, detail;
  } cases[] = {
      {"number too large", R"({"classes": ["a"], "thresholds": {"a": 1e999}})", "not valid JSON"},
      {"number too large (fuzz)", "999999999999999999e99999999900000000000000000000000000040118980274290687", "not valid JSON"},
      {"empty file", "", "not valid JSON"},
      {"NUL inside", std::string("{\"classes\": [\"a\0\"]}", 19), "not valid JSON"},
      {"deep nesting", std::string(100000, '[') + std::string(100000, ']'), "expected a JSON object"},
      {"labels is a folder", R"({"labels": ".", "thresholds": {}})", "\"labels\": cannot read the labels file"},
      {"labels file empty", R"({"labels": "empty.txt", "thresholds": {}})", "names no class"},
      {"labels file of blank lines", R"({"labels": "blank.txt", "thresholds": {}})", "names no class"},
      {"index of any type", R"({"classes": ["a"], "thresholds": {}, "index": {"deep": [1, 2]}, "bogus": 1})", "unknown field"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const fs::path config = dir.write("model.json", c.json);
    const auto r = fixtures::run_tool({"--model_config", config.string(), "--img_dir", dir.path.string()}, dir.path);
    EXPECT_EQ(r.status, 1) << r.err;
    EXPECT_NE(r.err.find("cls_pred: error: model config " + config.string() + ": "), std::string::npos) << r.err;
    EXPECT_NE(r.err.find(c.detail), std::string::npos) << r.err;
  }
}

}  // namespace
