// Every parameterised case carries a name in words: GoogleTest's default is the case's index, and
// CTest would show the bytes of its parameter beside it.
#include <gtest/gtest.h>

#include <string>

#include "fixtures/test_name.h"

namespace {

// Walks GoogleTest's registry of the running binary, so it covers the suites linked into the same
// executable. A null value_param marks a test without a parameter, which is skipped. The suffix
// after the last slash must hold something besides digits: "works/0" fails, "works/crop_y_minus_7"
// passes.
TEST(case_names, every_parameterised_case_has_a_generated_name) {
  const auto& unit = *testing::UnitTest::GetInstance();
  int parameterised = 0;
  for (int i = 0; i < unit.total_test_suite_count(); ++i) {
    const auto& suite = *unit.GetTestSuite(i);
    for (int j = 0; j < suite.total_test_count(); ++j) {
      const auto& test = *suite.GetTestInfo(j);
      if (!test.value_param()) continue;
      ++parameterised;
      const std::string name = test.name();
      const std::string last = name.substr(name.rfind('/') + 1);
      EXPECT_NE(last.find_first_not_of("0123456789"), std::string::npos)
          << suite.name() << "." << name << ": its INSTANTIATE_TEST_SUITE_P has no name generator "
          << "(fixtures::test_name turns a description into a name)";
    }
  }
  // Without this the loop would pass having checked nothing, so the binary must link at least one
  // value-parameterised suite.
  EXPECT_GT(parameterised, 0);
}

TEST(case_names, a_description_becomes_a_snake_case_name) {
  using fixtures::test_name;
  EXPECT_EQ(test_name("resumed run at its end"), "resumed_run_at_its_end");
  // A minus before a number becomes a word, keeping -7 apart from 7; between letters, as in "a-b",
  // it is only a separator.
  EXPECT_EQ(test_name("--crop_y -7"), "crop_y_minus_7");
  EXPECT_EQ(test_name("--data_size=227 "), "data_size_227");
  EXPECT_EQ(test_name("cifar10_quick_bgr"), "cifar10_quick_bgr");
  EXPECT_EQ(test_name("SqueezeNet v1.0 / deploy.prototxt"), "squeezenet_v1_0_deploy_prototxt");
  EXPECT_EQ(test_name("a-b"), "a_b");
  EXPECT_EQ(test_name("?!"), "case");
}

}  // namespace
