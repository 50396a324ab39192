// Result parsing, confidence filtering, the vote and the dictionaries' text form.
#include <gtest/gtest.h>

#include "cls_pred/cls_pred.h"
#include "cls_pred/prediction/vote.h"
#include "fixtures/capture.h"

using namespace cls_pred;

namespace {

// Feeds small hand-made matrices and dictionaries through the predictor's parsing and filtering,
// then checks the vote and det_dict on their own. The predictor tests share a fixture that records
// log lines, because the number and text of the debug lines are part of what is checked. Entry
// order matters throughout: it settles ties and shows in the text form.
cv::Mat rows(std::vector<std::vector<float>> values) {
  // The width comes from the first row, so the other rows must be at least as long. An empty list
  // gives a matrix of 0 by 0 without touching values[0].
  cv::Mat m(static_cast<int>(values.size()), values.empty() ? 0 : static_cast<int>(values[0].size()), CV_32F);
  for (int r = 0; r < m.rows; ++r)
    for (int c = 0; c < m.cols; ++c) m.at<float>(r, c) = values[r][c];
  return m;
}

struct predictor_test : ::testing::Test {
  // Declared before the predictor, so it is in place while p is constructed and is destroyed after
  // it.
  fixtures::host_guard g;
  ::cls_pred::cls_pred p{fixtures::config(), std::vector<std::string>{}};
  // Drops lines logged during construction, so that the counts in the tests start from zero.
  void SetUp() override { g.host->lines.clear(); }
};

using parse_result_test = predictor_test;

TEST_F(parse_result_test, names_the_first_row_by_class_position) {
  // The second row holds the highest value, 0.9, and must still be ignored.
  const det_dict d = p.parse_result(rows({{0.1f, 0.7f, 0.2f}, {0.9f, 0.05f, 0.05f}}));
  EXPECT_EQ(d, (det_dict{{"cat", 0.1f}, {"dog", 0.7f}, {"bird", 0.2f}}));
  const auto debug = g.host->texts(log_level::debug);
  ASSERT_EQ(debug.size(), 2u);
  EXPECT_EQ(debug[0], "-------------- parse_result --------------");
}

TEST_F(parse_result_test, repeated_name_keeps_the_later_value_and_short_rows_are_fine) {
  // Four names for three values: cat stands at positions 0 and 2, so 0.7 replaces 0.1, and spare
  // gets no entry.
  p._model_class = {"cat", "dog", "cat", "spare"};
  EXPECT_EQ(p.parse_result(rows({{0.1f, 0.2f, 0.7f}})), (det_dict{{"cat", 0.7f}, {"dog", 0.2f}}));
  EXPECT_TRUE(p.parse_result(cv::Mat(0, 3, CV_32F)).empty());
}

TEST_F(parse_result_test, row_longer_than_class_list_is_an_error) {
  p._model_class = {"cat", "dog"};
  try {
    p.parse_result(rows({{0.1f, 0.2f, 0.7f}}));
    FAIL();
  } catch (const error& e) {
    EXPECT_NE(std::string(e.what()).find("3"), std::string::npos) << e.what();
  }
}

using filter_test = predictor_test;

TEST_F(filter_test, keeps_classes_with_a_threshold_they_reach) {
  const det_dict in{{"cat", 0.6f}, {"dog", 0.7f}, {"bird", 0.9f}};
  const det_dict copy = in;
  // Each class is held against its own threshold and not against the others: cat stays with 0.6
  // while dog and bird go despite their higher values.
  EXPECT_EQ(p.filter_confidence(in), (det_dict{{"cat", 0.6f}}));
  EXPECT_EQ(in, copy);
  const auto debug = g.host->texts(log_level::debug);
  ASSERT_EQ(debug.size(), 3u);
  EXPECT_EQ(debug[0], "-------------- filter_confidence --------------");
  EXPECT_EQ(debug[2], "{'cat': 0.6}");
}

TEST_F(filter_test, equal_threshold_passes_and_empty_input_writes_two_lines) {
  // 0.5 is the same number as float and as double, so this hits the equal case itself and no
  // rounding.
  p._model_confidence = {{"cat", 0.5}};
  EXPECT_EQ(p.filter_confidence(det_dict{{"cat", 0.5f}}).size(), 1u);
  g.host->lines.clear();
  EXPECT_TRUE(p.filter_confidence(det_dict{}).empty());
  EXPECT_EQ(g.host->texts(log_level::debug).size(), 2u);
  g.host->lines.clear();
  // When there was input but nothing passed, the empty result is still logged as {}; empty input
  // ends earlier, with two lines.
  EXPECT_TRUE(p.filter_confidence(det_dict{{"cat", 0.4f}}).empty());
  EXPECT_EQ(g.host->texts(log_level::debug).back(), "{}");
}

TEST(vote, count_decides_before_confidence) {
  vote_tally t;
  t.add("A", 0.60f);
  t.add("B", 0.99f);
  t.add("A", 0.70f);
  // A has two votes against one, so it beats B's 0.99, and the verdict carries A's highest
  // confidence, 0.70.
  EXPECT_EQ(t.verdict(), (det_dict::entry{"A", 0.70f}));
  vote_tally same;
  for (float c : {0.8f, 0.5f, 0.9f}) same.add("A", c);
  EXPECT_EQ(same.max_confs().at("A"), 0.9f);
  EXPECT_EQ(same.count("A"), 3u);
}

TEST(vote, ties_go_to_the_first_and_empty_inputs_are_errors) {
  EXPECT_EQ(top_class(det_dict{{"a", 0.4f}, {"b", 0.4f}, {"c", 0.2f}}).first, "a");
  vote_tally t;
  t.add("b", 0.3f);
  t.add("a", 0.9f);
  // One vote each: b came first and wins although a has 0.9 against 0.3, so confidence does not
  // break a tie in votes.
  EXPECT_EQ(t.verdict().first, "b");
  EXPECT_THROW(top_class(det_dict{}), error);
  EXPECT_THROW(vote_tally{}.verdict(), error);
}

// Enough names to grow the index several times, short and long (heap-held) ones, some set twice,
// the copy as well as the original: order, lookups and replacement in place.
TEST(det_dict, many_names_keep_their_order_and_their_latest_values) {
  det_dict d;
  std::vector<std::string> names;
  for (int i = 0; i < 1000; ++i) names.push_back(i % 2 ? std::to_string(i) : "a long class name, number " + std::to_string(i));
  for (std::size_t i = 0; i < names.size(); ++i) d.set(names[i], static_cast<float>(i));
  // Sets every seventh name again, with the sign turned: entry 7 goes from 7 to -7 but must keep
  // its place.
  for (std::size_t i = 0; i < names.size(); i += 7) d.set(names[i], -static_cast<float>(i));
  const det_dict copy = d;
  for (const det_dict* x : std::vector<const det_dict*>{&d, &copy}) {
    ASSERT_EQ(x->size(), names.size());
    for (std::size_t i = 0; i < names.size(); ++i) {
      EXPECT_EQ(x->entries()[i].first, names[i]);
      EXPECT_EQ(x->at(names[i]), i % 7 ? static_cast<float>(i) : -static_cast<float>(i)) << names[i];
    }
    // The numbers end at 999, and even ones appear only inside a long name, so "1000" was never
    // set.
    EXPECT_FALSE(x->contains("1000"));
    EXPECT_FALSE(x->find(""));
  }
  det_dict reserved;
  reserved.reserve(3);
  reserved.set("cat", 1);
  reserved.set("cat", 2);
  EXPECT_EQ(reserved, (det_dict{{"cat", 2}}));
  EXPECT_FALSE(det_dict{}.contains("cat"));
}

TEST(det_dict_text, python_like_form) {
  EXPECT_EQ(det_dict{}.to_string(), "{}");
  // The float nearest to 0.1 is slightly larger than 0.1; the text must show the short form and
  // not the extra digits.
  EXPECT_EQ((det_dict{{"cat", 0.1f}, {"dog", 0.25f}}.to_string()), "{'cat': 0.1, 'dog': 0.25}");
}

}  // namespace
