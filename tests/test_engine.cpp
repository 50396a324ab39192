// The engine setting's default: the build's own, changed for a process by CLS_PRED_ENGINE; a
// setting given wins over both.
#include <gtest/gtest.h>

#include <cstdlib>
#include <optional>
#include <string>

#include <opencv2/core/version.hpp>

#include "cls_pred/network/engine.h"
#include "cls_pred/network/input_settings.h"
#include "fixtures/error_of.h"

using namespace cls_pred;
using fixtures::error_of;

namespace {

/// CLS_PRED_ENGINE set (or unset) for one scope, restored after it.
struct engine_env_as {
  // Holds no value when the variable was unset, which the destructor must tell apart from one set
  // to an empty string.
  std::optional<std::string> before;
  explicit engine_env_as(const char* v) {
    // Copied into a string before the environment changes, because setenv and unsetenv may
    // invalidate the pointer from getenv.
    if (const char* b = std::getenv(engine_env)) before = b;
    if (v) ::setenv(engine_env, v, 1);
    else ::unsetenv(engine_env);
  }
  ~engine_env_as() {
    if (before) ::setenv(engine_env, before->c_str(), 1);
    else ::unsetenv(engine_env);
  }
};

TEST(engine, the_default_is_the_builds_unless_the_environment_names_another) {
  EXPECT_EQ(built_in_engine(), "native");
  EXPECT_EQ(opencv_engine(), CV_VERSION_MAJOR >= 5 ? "onnx" : "caffe");
  for (const std::string& name : engine_names()) EXPECT_TRUE(is_engine(name));
  {
    // Each block has its own guard, so the variable is restored before the next block changes it.
    const engine_env_as unset(nullptr);
    EXPECT_EQ(default_engine(), built_in_engine());
    EXPECT_EQ(read_engine(args()), built_in_engine());
    // With neither setting nor variable, native is used but counts as not chosen; naming native
    // explicitly gives the same engine and counts as chosen.
    EXPECT_FALSE(read_input_settings(args()).engine_chosen);
    EXPECT_TRUE(read_input_settings(args({{engine_field, std::string("native")}})).engine_chosen);
  }
  {
    // A variable that is set but empty acts like an unset one and raises no error.
    const engine_env_as empty("");
    EXPECT_EQ(default_engine(), built_in_engine());
  }
  {
    const engine_env_as onnx("onnx");
    EXPECT_EQ(default_engine(), "onnx");
    EXPECT_EQ(read_input_settings(args()).engine, "onnx");
    EXPECT_TRUE(read_input_settings(args()).engine_chosen) << "the environment chooses it";
    // A setting given wins over the environment.
    EXPECT_EQ(read_input_settings(args({{engine_field, std::string("caffe")}})).engine, "caffe");
    EXPECT_EQ(read_engine(args({{engine_field, std::string("caffe")}})), "caffe");
    EXPECT_EQ(read_engine(args({{engine_field, value{}}})), "onnx");  // None: the default
  }
  {
    // Names are case-sensitive: onnx is accepted above, ONNX is refused and quoted in the message.
    const engine_env_as wrong("ONNX");
    EXPECT_EQ(error_of([] { default_engine(); }),
              "environment variable CLS_PRED_ENGINE must name an engine (" + engine_names_text() + "), got 'ONNX'");
    // A given setting still works while the variable holds a bad name.
    EXPECT_EQ(read_engine(args({{engine_field, std::string("caffe")}})), "caffe");
  }
}

}  // namespace
