// Construction order, configuration failures and construction of derived predictors.
#include <gtest/gtest.h>

#include "cls_pred/cls_pred.h"
#include "fixtures/capture.h"

using namespace cls_pred;

namespace {

// Checks what building a predictor does by itself: the configuration calls and their order, what a
// throwing configuration leaves undone, and how make brings a derived class into argument parsing.
TEST(construction, takes_classes_index_thresholds_in_order_and_loads_nothing) {
  auto cfg = fixtures::config();
  ::cls_pred::cls_pred p(cfg, std::vector<std::string>{"--data_size", "32"});
  EXPECT_EQ(cfg->calls, (std::vector<std::string>{"get_train_classes", "get_model_index", "get_model_confidence"}));
  EXPECT_EQ(p._model_class, (std::vector<std::string>{"cat", "dog", "bird"}));
  EXPECT_EQ(p._model_index, value(std::int64_t{7}));
  EXPECT_EQ(p._model_confidence.at("dog"), 0.8);
  EXPECT_EQ(p._caffe_net, nullptr);
  EXPECT_EQ(p._transformer, nullptr);
  EXPECT_FALSE(p._save_dir.has_value());
  EXPECT_EQ(p._args.get_int("data_size"), 32);
}

// The thresholds are the last thing asked of the configuration, so a throw there comes after the
// other two calls and just before the arguments would be parsed.
TEST(construction, failing_configuration_stops_before_the_parse) {
  fixtures::host_guard g;
  auto cfg = fixtures::config();
  cfg->fail_confidence = true;
  EXPECT_THROW(::cls_pred::cls_pred(cfg, std::vector<std::string>{}), std::runtime_error);
  EXPECT_TRUE(g.host->lines.empty());  // no "Called with args:"
}

struct counting_parse : ::cls_pred::cls_pred {
  counting_parse(std::shared_ptr<model_config> c, int tag) : cls_pred(std::move(c)), tag(tag) {}
  void _parse_args(arg_list a) override {
    ++calls;
    // The base parse runs first, so parsed_by is added to arguments that are already filled in.
    cls_pred::_parse_args(std::move(a));
    set_arg("parsed_by", std::string("derived"));
  }
  int tag;
  int calls = 0;
};

// A virtual call made in a base constructor would not reach the override; calls being 1 shows that
// make runs it, and just once. The trailing 9 goes to the constructor as tag.
TEST(construction, make_runs_the_derived_parse) {
  auto p = ::cls_pred::cls_pred::make<counting_parse>(fixtures::config(), std::vector<std::string>{"--gpu", "1"}, 9);
  EXPECT_EQ(p->calls, 1);
  EXPECT_EQ(p->tag, 9);
  EXPECT_EQ(p->_args.get_int("gpu_id"), 1);
  EXPECT_EQ(p->_args.get_text("parsed_by"), "derived");
}

}  // namespace
