// Option values that reach a reader with the wrong type or outside what it can use: each is an
// error naming the option, raised to the caller (through pred_img and pred_file); never a crash.
#include <cmath>
#include <limits>

#include <gtest/gtest.h>
#include <opencv2/imgcodecs.hpp>

#include "cls_pred/cls_pred.h"
#include "fixtures/capture.h"
#include "fixtures/files.h"
#include "fixtures/tool_process.h"

using namespace cls_pred;
namespace fs = std::filesystem;

namespace {

// Gives a predictor unusable option values and checks that the error reaches the caller. The table
// test makes a sound predictor, overwrites one option with a typed value through set_arg, predicts
// one image and looks for the named parts in the message. The second test passes a crop that does
// not fit the image as ordinary options, lets a folder run fail on it, and then reads the reports
// that the run leaves.
struct option_case {
  std::string option;
  value v;
  std::vector<std::string> named;  // the message names these
};

TEST(bad_options, wrong_types_and_unusable_values_are_errors_naming_the_option) {
  fixtures::scratch_dir dir("bad_options");
  const auto model = fixtures::tiny_model::write(dir.path);
  const double nan = std::numeric_limits<double>::quiet_NaN(), inf = std::numeric_limits<double>::infinity();
  // The type of each value matters as much as its number: 8.0 is refused for data_size although it
  // is whole, because it is a double. The image below is 32 pixels wide, so a scale of 1e-9 gives
  // 0.000000032 pixels, which comes to 0; 1 << 40 is beyond a 32-bit int.
  const std::vector<option_case> cases = {
      {"gpu_id", std::string("1"), {"gpu_id"}},
      {"gpu_id", std::int64_t{-1}, {"gpu_id", "-1"}},
      {"force_cpu", std::string("1"), {"force_cpu"}},
      {"data_size", std::string("8"), {"data_size"}},
      {"data_size", 8.0, {"data_size"}},
      {"resize_w", 1.5, {"resize_w"}},
      {"resize_scale", std::string("0.5"), {"resize_scale"}},
      {"resize_scale", 0.0, {"resize_scale 0"}},
      {"resize_scale", -2.0, {"resize_scale -2"}},
      {"resize_scale", nan, {"resize_scale nan"}},
      {"resize_scale", inf, {"resize_scale inf"}},
      {"resize_scale", 1e-9, {"resize_scale", "0 pixels"}},
      {"resize_scale", 1e300, {"resize_scale", "too large"}},
      {"resize_w", std::int64_t{0}, {"resize_w 0"}},
      {"resize_h", std::int64_t{1} << 40, {"resize_h"}},
      {"splits_num", std::int64_t{0}, {"splits_num 0"}},
      {"splits_num", std::int64_t{-3}, {"splits_num -3"}},
      {"splits_kernel", std::int64_t{0}, {"splits_kernel 0"}},
      {"splits_pad", std::int64_t{-1}, {"splits_pad -1"}},
      {"crop_type", std::string("diagonal"), {"crop_type \"diagonal\" is unknown"}},
      {"crop_type", std::string(""), {"crop_type \"\" is unknown"}},
      {"crop_type", std::int64_t{1}, {"crop_type"}},
      {"crop_num", std::string("5"), {"crop_num"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.option + " = " + repr(c.v));
    fixtures::host_guard g;
    auto p = ::cls_pred::cls_pred::make(
        fixtures::config({"a", "b"}, {}),
        std::vector<std::string>{"--def", model.prototxt, "--net", model.caffemodel, "--data_size", "8", "--force_cpu", "1"});
    // Setting the option must itself succeed, as it is outside the try block; the error is
    // expected only when the prediction reads the value.
    p->set_arg(c.option, c.v);
    // The options above force the CPU, so this turns that off again to bring gpu_id into play.
    if (c.option == "gpu_id") p->set_arg("force_cpu", std::int64_t{0});
    try {
      p->pred_img(cv::Mat(24, 32, CV_8UC3, cv::Scalar(10, 20, 30)));
      ADD_FAILURE() << "no error";
    } catch (const error& e) {
      for (const auto& part : c.named) EXPECT_NE(std::string(e.what()).find(part), std::string::npos) << e.what();
    }
  }
}

TEST(bad_options, a_value_the_image_cannot_take_ends_the_run_with_the_reports_closed) {
  fixtures::scratch_dir dir("bad_option_run");
  const auto model = fixtures::tiny_model::write(dir.path / "model");
  dir.write("imgs/x.jpg", "");  // an unusable image first: it fails by itself
  cv::imwrite((dir.path / "imgs" / "y.jpg").string(), cv::Mat(24, 32, CV_8UC3, cv::Scalar(10, 20, 30)));
  fixtures::host_guard g;
  auto p = ::cls_pred::cls_pred::make(
      fixtures::config({"a", "b"}, {}),
      std::vector<std::string>{"--def", model.prototxt, "--net", model.caffemodel, "--data_size", "8", "--force_cpu",
                               "1", "--img_dir", (dir.path / "imgs").string(), "--pred_dir", (dir.path / "out").string(),
                               "--crop_type", "rect", "--crop_x", "0", "--crop_y", "0", "--crop_w", "40", "--crop_h", "8"});
  // The crop starts at x 0 and is 40 wide, but y.jpg is only 32 wide; its height of 8 fits within
  // 24. Only the width is at fault.
  EXPECT_THROW(p->pred_file(), error);
  const fs::path save = dir.path / "out" / "imgs";
  // The reports are read while the predictor is still alive, so their text must have reached the
  // files by the time the error left pred_file. Neither image leaves a row, only the headers.
  EXPECT_EQ(fixtures::slurp(save / "tm.csv"), "name total read save pred init resize detect filter\n");
  EXPECT_EQ(fixtures::slurp(save / "detail.csv"), "name result a b\n");
  EXPECT_EQ(fixtures::slurp(save / "summary.txt"), "");
}

}  // namespace
