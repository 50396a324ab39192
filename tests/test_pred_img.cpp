// One image end to end on real models: the two expected failures, the steps' times, the pieces and their vote,
// gray and Otsu conversion, the debug lines, and top-1 accuracy on the shared labelled images.
#include <algorithm>
#include <cmath>
#include <cstdio>

#include <gtest/gtest.h>
#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>

#include "cls_pred/cls_pred.h"
#include "cls_pred/network/input_settings.h"
#include "cls_pred/prediction/image_package.h"
#include "fixtures/capture.h"
#include "fixtures/error_of.h"
#include "fixtures/shared_models.h"
#include "fixtures/test_name.h"

using namespace cls_pred;

namespace {

/// A predictor whose network output can be scripted piece by piece and whose loads are counted.
struct scripted : ::cls_pred::cls_pred {
  explicit scripted(std::shared_ptr<model_config> c) : cls_pred(std::move(c)) {}
  // Every parse is counted, scripted or real. With an empty script the library's own parsing runs;
  // otherwise each call hands out the next scripted answer. The position in the script carries
  // over from one pred_img to the next, and at() throws std::out_of_range once there are more
  // pieces than entries.
  det_dict parse_result(const cv::Mat& predictions) override {
    ++parse_calls;
    if (script.empty()) return cls_pred::parse_result(predictions);
    return script.at(next++);
  }
  // The attempt is counted even when skip_load suppresses the real load, so a test can prove that
  // control got as far as loading without having usable weights.
  void init_caffe() override {
    ++init_calls;
    if (!skip_load) cls_pred::init_caffe();
  }
  std::vector<det_dict> script;
  std::size_t next = 0;
  int parse_calls = 0, init_calls = 0;
  bool skip_load = false;
};

/// Restores the library's own image package when a test replaced parts of it.
struct package_guard {
  // The copy is taken when the guard is constructed, so the guard has to be declared before the
  // test replaces a step.
  image_package saved = image_ops();
  // Running in a destructor, this also takes effect when a failed ASSERT leaves the test early.
  // Otherwise a replaced step, often a lambda holding references to the test's locals, would still
  // be installed for the next test.
  ~package_guard() { image_ops() = saved; }
};

std::vector<std::string> model_args(const fixtures::shared_model& m) {
  std::vector<std::string> a{"--def", m.prototxt, "--net", m.caffemodel, "--data_size", std::to_string(m.data_size),
                             "--force_cpu", "1"};
  // The option is left out altogether for a model without a mean file, rather than passed with an
  // empty value.
  if (!m.mean_file.empty()) a.insert(a.end(), {"--mean", m.mean_file});
  return a;
}

threshold_map all_pass(const std::vector<std::string>& labels, double t = 0.0) {
  threshold_map m;
  for (const auto& l : labels) m[l] = t;
  return m;
}

// Base of the tests that need a real network. A skip or a fatal failure in SetUp keeps the test
// body from running, so the bodies can rely on a loaded model description and a non-empty image.
struct real_model : ::testing::Test {
  void SetUp() override {
    std::string why;
    if (!fixtures::have_shared(&why)) GTEST_SKIP() << why;
    model = fixtures::load_shared_model("cifar10_quick_bgr");
    // imread reports a missing or unreadable file by returning an empty Mat, not by throwing,
    // hence the assertion that follows.
    image = cv::imread(fixtures::shared_images("cifar10") + "/cat_0000.jpg");
    ASSERT_FALSE(image.empty());
  }
  std::shared_ptr<scripted> predictor(threshold_map thresholds, std::vector<std::string> extra = {}) {
    auto a = model_args(model);
    // Extra options go after the model's own, as further name and value pairs.
    a.insert(a.end(), extra.begin(), extra.end());
    return ::cls_pred::cls_pred::make<scripted>(std::make_shared<static_model_config>(model.labels, thresholds), a);
  }
  /// The network's own output for one image, without pred_img.
  det_dict direct(::cls_pred::cls_pred& p, const cv::Mat& img) {
    // Call this only after a pred_img on the same predictor, because that first call is what loads
    // the network used here. The image is stretched to the square input size, run forward once,
    // and column i of the output's first row is paired with label i.
    cv::Mat piece;
    cv::resize(img, piece, cv::Size(model.data_size, model.data_size));
    const cv::Mat out = p._caffe_net->forward(p._transformer->preprocess("data", piece));
    det_dict d;
    for (int i = 0; i < out.cols; ++i) d.set(model.labels[i], out.at<float>(0, i));
    return d;
  }
  fixtures::shared_model model;
  cv::Mat image;
};

// A path that does not exist comes back as a record without a result, plus one error line, and
// nothing is thrown. The zero load count shows that the path is checked before any load is
// attempted.
TEST(pred_img_failures, missing_weights_file_is_reported_by_value) {
  fixtures::host_guard g;
  auto p = ::cls_pred::cls_pred::make<scripted>(fixtures::config(), std::vector<std::string>{"--net", "/no/such.caffemodel"});
  const pred_record r = p->pred_img(cv::Mat(8, 8, CV_8UC3, cv::Scalar::all(1)));
  EXPECT_FALSE(r.result_dets.has_value());
  EXPECT_TRUE(r.mark_dets.empty());
  EXPECT_EQ(p->init_calls, 0);
  const auto tm = r.tm_pred.values();
  EXPECT_GE(tm[0], 0.0);
  // Only the first time may be non-zero; the other four must be exactly 0 because their steps were
  // not reached.
  EXPECT_EQ((std::vector<double>(tm.begin() + 1, tm.end())), (std::vector<double>{0, 0, 0, 0}));
  EXPECT_EQ(g.host->texts(log_level::error), (std::vector<std::string>{"/no/such.caffemodel not exist!"}));
}

TEST(pred_img_failures, unset_weights_option_raises_and_absent_image_is_incorrect) {
  fixtures::host_guard g;
  auto unset = ::cls_pred::cls_pred::make<scripted>(fixtures::config(), std::vector<std::string>{});
  // Unlike a wrong path, an option that was not given at all raises, and the next check makes sure
  // that nothing is logged as an error besides.
  EXPECT_THROW(unset->pred_img(cv::Mat(8, 8, CV_8UC3)), error);
  EXPECT_TRUE(g.host->texts(log_level::error).empty());

  // Any existing path passes the weights check; the load itself is counted, not run.
  auto p = ::cls_pred::cls_pred::make<scripted>(fixtures::config(), std::vector<std::string>{"--net", CLS_PRED_SOURCE_DIR});
  p->skip_load = true;
  const pred_record r = p->pred_img(cv::Mat());
  EXPECT_FALSE(r.result_dets.has_value());
  EXPECT_EQ(p->init_calls, 1);
  // The load time is left out of this sum because the load step did run; it is the steps after the
  // image check that must have taken no time.
  EXPECT_EQ(r.tm_pred.tm_resize + r.tm_pred.tm_detect + r.tm_pred.tm_filter, 0.0);
  EXPECT_EQ(g.host->texts(log_level::error), (std::vector<std::string>{"incorrect image!"}));
}

TEST_F(real_model, default_settings_make_one_forward_on_the_whole_image) {
  fixtures::host_guard g;
  auto p = predictor(all_pass(model.labels));
  const pred_record r = p->pred_img(image);
  ASSERT_TRUE(r.result_dets.has_value());
  EXPECT_EQ(p->parse_calls, 1);
  // Computed after pred_img, since the network has to be loaded by then.
  const det_dict expected = direct(*p, image);
  EXPECT_EQ(r.mark_dets, expected);  // every class passes a threshold of 0
  auto best = std::max_element(expected.begin(), expected.end(),
                               [](const auto& a, const auto& b) { return a.second < b.second; });
  // The result holds the single best class, while the marks above hold every class that passed.
  EXPECT_EQ(*r.result_dets, (det_dict{*best}));
  EXPECT_EQ(best->first, "cat");
  const auto debug = g.host->texts(log_level::debug);
  EXPECT_NE(std::find(debug.begin(), debug.end(),
                      "im_resize: w(32) x h(32) -> w(32) x h(32), scale_w=1.0, scale_h=1.0"),
            debug.end());
  // A second image reuses the network: the load's debug line appears once in all.
  p->pred_img(image);
  // Lines of all levels are searched, not just the debug ones, and both calls to pred_img are
  // covered.
  EXPECT_EQ(std::count_if(g.host->lines.begin(), g.host->lines.end(),
                          [](const auto& l) { return l.text.find("init caffe net") != std::string::npos; }),
            1);
}

TEST_F(real_model, each_step_has_its_time_within_the_total) {
  fixtures::host_guard g;
  auto p = predictor(all_pass(model.labels));
  for (const char* call : {"first, loading the network", "second, reusing it"}) {
    SCOPED_TRACE(call);
    const tm_record tm = p->pred_img(image).tm_pred;
    // The first letter tells the two rounds apart: just the first one loads the network, so just
    // there must the load time be above zero.
    if (call[0] == 'f') {
      EXPECT_GT(tm.tm_init, 0.0);
    }
    EXPECT_GT(tm.tm_detect, 0.0);
    for (const double step : {tm.tm_init, tm.tm_resize, tm.tm_filter}) EXPECT_GE(step, 0.0);
    // The total may exceed the sum, as it can include time spent between the steps; it must not
    // fall below it.
    EXPECT_GE(tm.tm_pred_total, tm.tm_init + tm.tm_resize + tm.tm_detect + tm.tm_filter);
  }
}

TEST_F(real_model, pieces_vote_by_count_then_best_confidence) {
  package_guard keep;
  // Handing the same image back three times forces three forward passes, and so three scripted
  // answers.
  image_ops().split = [](const cv::Mat& img, int, int, int) {
    return split_image::split_result{{img, img, img}, {}};
  };
  auto p = predictor({{"airplane", 0.5}, {"automobile", 0.5}});
  // Airplane leads in pieces one and three, automobile in piece two. Two votes beat one even
  // though 0.99 is the highest confidence of all, and the verdict carries airplane's best value,
  // 0.70. Bird has no threshold here and does not appear among the marks.
  p->script = {det_dict{{"airplane", 0.60f}, {"automobile", 0.10f}},
               det_dict{{"airplane", 0.01f}, {"automobile", 0.99f}},
               det_dict{{"airplane", 0.70f}, {"automobile", 0.55f}, {"bird", 0.3f}}};
  pred_record r = p->pred_img(image);
  EXPECT_EQ(p->parse_calls, 3);
  EXPECT_EQ(*r.result_dets, (det_dict{{"airplane", 0.70f}}));
  EXPECT_EQ(r.mark_dets, (det_dict{{"airplane", 0.70f}, {"automobile", 0.55f}}));  // last piece, filtered

  // The verdict misses its threshold: no result, while the last piece still marks what passed.
  p->_model_confidence = {{"airplane", 0.8}, {"automobile", 0.5}};
  // The script has three entries and all were used; without rewinding, the next parse would throw.
  p->next = 0;
  r = p->pred_img(image);
  // A verdict below its threshold gives a present but empty result, which is different from the
  // absent result of a failed run.
  ASSERT_TRUE(r.result_dets.has_value());
  EXPECT_TRUE(r.result_dets->empty());
  EXPECT_EQ(r.mark_dets, (det_dict{{"automobile", 0.55f}}));
}

TEST_F(real_model, record_keeps_the_verdict_piece_with_its_pieces_and_votes) {
  // The verdict's piece: among the pieces the winning class took, the one of its best
  // confidence, the first of equals; unfiltered, whatever the thresholds keep.
  struct c {
    std::vector<det_dict> pieces;
    std::size_t verdict_piece, votes;
  };
  // Answers that tie on the winning class differ in the other one, as a6 and a6b do (automobile
  // 0.1 and 0.3), so comparing whole dictionaries reveals which of the equals was kept.
  const det_dict a6{{"airplane", 0.6f}, {"automobile", 0.1f}}, a6b{{"airplane", 0.6f}, {"automobile", 0.3f}},
      a7{{"airplane", 0.7f}, {"automobile", 0.2f}}, b9{{"airplane", 0.05f}, {"automobile", 0.9f}},
      b9b{{"airplane", 0.01f}, {"automobile", 0.9f}};
  // In {b9, a6, a7} airplane wins two to one and its best value, 0.7, is at index 2. In {a6, b9}
  // the votes are one each, so the first piece's class wins despite the 0.9. In {b9, a7, b9b}
  // automobile has two votes with 0.9 both times, and the earlier piece, index 0, is kept.
  for (const auto& [pieces, verdict_piece, votes] : std::vector<c>{{{a6}, 0, 1},
                                                                 {{a6, a6b}, 0, 2},
                                                                 {{a6, a7, a6b}, 1, 3},
                                                                 {{b9, a6, a7}, 2, 2},
                                                                 {{a6, b9}, 0, 1},
                                                                 {{b9, a7, b9b}, 0, 2}}) {
    // Scoped to one round, so the library's own split is back in place for the real network check
    // after the loop.
    package_guard keep;
    image_ops().split = [n = pieces.size()](const cv::Mat& img, int, int, int) {
      return split_image::split_result{std::vector<cv::Mat>(n, img), {}};
    };
    // Both thresholds lie above the highest scripted confidence, 0.9, so the filter removes
    // everything and whatever is left in the verdict's piece must be unfiltered.
    auto p = predictor({{"airplane", 0.95}, {"automobile", 0.95}});
    p->script = pieces;
    const pred_record r = p->pred_img(image);
    EXPECT_EQ(r.verdict_piece_dets, pieces[verdict_piece]) << verdict_piece;
    EXPECT_EQ(r.pieces, pieces.size());
    EXPECT_EQ(r.votes, votes);
    EXPECT_TRUE(r.result_dets->empty());  // both thresholds missed
  }
  // The real network's one piece: every class's probability, the verdict's among them.
  auto p = predictor(all_pass(model.labels));
  const pred_record r = p->pred_img(image);
  EXPECT_EQ(r.verdict_piece_dets, direct(*p, image));
  EXPECT_EQ(r.verdict_piece_dets.at("cat"), r.result_dets->at("cat"));
  EXPECT_EQ(r.pieces, 1u);
  EXPECT_EQ(r.votes, 1u);
}

TEST_F(real_model, resize_shorter_gives_the_package_the_shorter_side_then_the_centre_is_cropped) {
  // torchvision's evaluation transform in the package's terms: the shorter side to 40 (the other
  // keeping the aspect ratio), then the centre 32 x 32, which is already the network's size.
  for (const cv::Size size : {cv::Size(64, 48), cv::Size(48, 64), cv::Size(50, 50)}) {
    package_guard keep;
    std::vector<std::pair<int, int>> asked;
    std::vector<cv::Mat> cropped;
    // The replacement notes what was asked for and then calls the library's own resize, so the
    // pixels are still the real ones.
    image_ops().resize = [&](const cv::Mat& im, int w, int h, double s) {
      asked.emplace_back(w, h);
      return resize_image::resize(im, w, h, s);
    };
    image_ops().crop = [&](const cv::Mat& im, const std::string& t, int x, int y, int w, int h, int r, int n) {
      auto c = crop_image::crop(im, t, x, y, w, h, r, n);
      cropped = c.crops;
      return c;
    };
    cv::Mat photo;
    cv::resize(image, photo, size);
    auto p = predictor(all_pass(model.labels), {"--crop_type", "center", "--crop_w", "32", "--crop_h", "32"});
    p->set_arg(resize_shorter_field, std::int64_t{40});
    const pred_record r = p->pred_img(photo);
    ASSERT_EQ(asked.size(), 1u);
    // The shorter side is requested as 40 and the other as -1, leaving it to the aspect ratio. A
    // square photo counts as landscape and asks for the height.
    EXPECT_EQ(asked[0], size.width >= size.height ? std::pair(-1, 40) : std::pair(40, -1)) << size;
    // By hand: the resized image and its centre (positions rounded down).
    const int w = size.width >= size.height ? static_cast<int>(std::lround(40.0 * size.width / size.height)) : 40;
    const int h = size.width >= size.height ? 40 : static_cast<int>(std::lround(40.0 * size.height / size.width));
    cv::Mat resized;
    cv::resize(photo, resized, cv::Size(w, h), 0, 0, cv::INTER_AREA);
    const cv::Mat centre = resized(cv::Rect((w - 32) / 2, (h - 32) / 2, 32, 32));
    ASSERT_EQ(cropped.size(), 1u);
    // A maximum difference of 0 demands identical pixels, so the interpolation used by hand has to
    // be the same as the package's.
    EXPECT_EQ(cv::norm(cropped[0], centre, cv::NORM_INF), 0.0) << size;
    EXPECT_EQ(r.verdict_piece_dets, direct(*p, centre)) << size;
  }
  // With resize_w or resize_h it is an error naming both, raised when the network loads.
  auto p = predictor(all_pass(model.labels), {"--resize_w", "64"});
  p->set_arg(resize_shorter_field, std::int64_t{40});
  EXPECT_NE(fixtures::error_of([&] { p->pred_img(image); }).find("option resize_shorter and option resize_w"),
            std::string::npos);
}

TEST_F(real_model, two_halves_vote_on_the_real_network) {
  package_guard keep;
  cv::Mat wide;
  // The cat ends up on the left and the ship on the right of a 64 x 32 image; hconcat needs both
  // to have the same height and type.
  cv::hconcat(image, cv::imread(fixtures::shared_images("cifar10") + "/ship_0000.jpg"), wide);
  auto p = predictor(all_pass(model.labels));
  p->pred_img(image);  // load
  // These are views into the wide image, not copies.
  const cv::Mat left = wide(cv::Rect(0, 0, 32, 32)), right = wide(cv::Rect(32, 0, 32, 32));
  image_ops().split = [&](const cv::Mat&, int, int, int) { return split_image::split_result{{left, right}, {}}; };
  const pred_record r = p->pred_img(wide);
  const auto top = [](const det_dict& d) {
    return *std::max_element(d.begin(), d.end(), [](const auto& a, const auto& b) { return a.second < b.second; });
  };
  const auto a = top(direct(*p, left)), b = top(direct(*p, right));
  // One piece each: the tie goes to the first piece's class; the same class keeps its best confidence.
  const det_dict::entry expected = a.first == b.first ? (a.second >= b.second ? a : b) : a;
  EXPECT_EQ(*r.result_dets, (det_dict{expected}));
  // The marks come from the last piece, here the right half, even when the left half decides the
  // verdict.
  EXPECT_EQ(r.mark_dets, direct(*p, right));
}

TEST_F(real_model, gray_and_otsu_prepare_three_equal_channels) {
  package_guard keep;
  cv::Mat seen;
  image_ops().split = [&](const cv::Mat& img, int, int, int) {
    // Cloned so that the check looks at the pixels as they were when they reached the split,
    // whatever is done to that buffer afterwards.
    seen = img.clone();
    return split_image::split_result{{img}, {}};
  };
  const auto channels_equal = [](const cv::Mat& m) {
    std::vector<cv::Mat> c;
    cv::split(m, c);
    // Comparing two channels gives a mask that is non-zero where they differ, so a count of 0
    // means they are equal everywhere.
    return cv::countNonZero(c[0] != c[1]) == 0 && cv::countNonZero(c[1] != c[2]) == 0;
  };
  struct gray_case {
    std::string gray, thresh;
    bool equal_channels, binary;
  };
  // A plain Mat copy would share its pixels with the image, and the comparison at the end would
  // then hold no matter what had been changed.
  const cv::Mat original = image.clone();
  // Gray conversion is switched on by the exact text "True"; "true" leaves the image in colour.
  // Thresholding has no effect unless gray is on as well.
  for (const auto& c : std::vector<gray_case>{{"True", "False", true, false},
                                               {"True", "True", true, true},
                                               {"true", "True", false, false},
                                               {"False", "True", false, false}}) {
    auto p = predictor(all_pass(model.labels), {"--gray_image", c.gray, "--thresh_image", c.thresh});
    p->pred_img(image);
    ASSERT_EQ(seen.channels(), 3);
    EXPECT_EQ(channels_equal(seen), c.equal_channels) << c.gray << "/" << c.thresh;
    // countNonZero accepts one channel only, so the three are laid out as one. The image is binary
    // when the zeros and the 255s together make up all values, 32 * 32 * 3 = 3072 here.
    const int extremes = cv::countNonZero(seen.reshape(1) == 0) + cv::countNonZero(seen.reshape(1) == 255);
    EXPECT_EQ(extremes == static_cast<int>(seen.total() * 3), c.binary) << c.gray << "/" << c.thresh;
  }
  EXPECT_EQ(cv::norm(image, original, cv::NORM_INF), 0.0);  // the caller's image is never drawn on
}

TEST_F(real_model, resize_line_gives_width_before_height) {
  fixtures::host_guard g;
  package_guard keep;
  std::vector<double> args_seen;
  image_ops().resize = [&](const cv::Mat& img, int w, int h, double s) {
    args_seen = {double(w), double(h), s};
    cv::Mat half;
    cv::resize(img, half, cv::Size(img.cols / 2, img.rows / 2));
    return resize_image::resize_result{half, 0.5, 0.5};
  };
  auto p = predictor(all_pass(model.labels));
  // Mat takes rows before columns, so this is 640 wide and 480 high. Unequal sides make a swap of
  // width and height visible in the debug line.
  p->pred_img(cv::Mat(480, 640, CV_8UC3, cv::Scalar(10, 20, 30)));
  // With no resize options given, both sides arrive as -1 and the scale as 1.0.
  EXPECT_EQ(args_seen, (std::vector<double>{-1, -1, 1.0}));
  const auto debug = g.host->texts(log_level::debug);
  EXPECT_NE(std::find(debug.begin(), debug.end(),
                      "im_resize: w(640) x h(480) -> w(320) x h(240), scale_w=0.5, scale_h=0.5"),
            debug.end());
}

struct accuracy_case {
  std::string model, images;
  // The lowest accepted share of correct answers, as a fraction of 1.
  double at_least;
};

// GoogleTest finds this by argument-dependent lookup and uses it to name the case in its messages,
// so it must stay in the same namespace as the type.
void PrintTo(const accuracy_case& c, std::ostream* os) { *os << c.model << " on " << c.images; }

class accuracy : public ::testing::TestWithParam<accuracy_case> {};

TEST_P(accuracy, top1_on_the_labelled_images) {
  std::string why;
  if (!fixtures::have_shared(&why)) GTEST_SKIP() << why;
  const auto& c = GetParam();
  const auto m = fixtures::load_shared_model(c.model);
  ::cls_pred::cls_pred p(std::make_shared<static_model_config>(m.labels, all_pass(m.labels)), model_args(m));
  int right = 0, total = 0;
  for (const auto& [file, label] : fixtures::shared_labels(c.images)) {
    const pred_record r = p.pred_img(cv::imread(fixtures::shared_images(c.images) + "/" + file));
    // An unreadable image gives no result and stops the test here with its file name, instead of
    // being counted as a wrong answer. With thresholds of 0, exactly one class is expected.
    ASSERT_TRUE(r.result_dets && r.result_dets->size() == 1) << file;
    right += r.result_dets->begin()->first == label;
    ++total;
  }
  // With an empty label list this is 0.0 / 0, which is not a number; the comparison below is then
  // false and the test fails rather than passing on no images.
  const double acc = double(right) / total;
  std::printf("[ accuracy ] %s on %s: top-1 %.1f %% (%d/%d)\n", c.model.c_str(), c.images.c_str(), 100 * acc, right,
              total);
  EXPECT_GE(acc, c.at_least);
}

// The test names are made from the model alone, so a model used with a second image set would need
// a different naming, as GoogleTest requires unique names.
INSTANTIATE_TEST_SUITE_P(shared, accuracy,
                         ::testing::Values(accuracy_case{"cifar10_quick_bgr", "cifar10", 0.730},
                                           accuracy_case{"cifar10_full_bgr", "cifar10", 0.790},
                                           accuracy_case{"lenet_mnist_rgb", "mnist", 0.985}),
                         [](const auto& info) { return fixtures::test_name(info.param.model); });

}  // namespace
