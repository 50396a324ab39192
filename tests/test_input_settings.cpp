// The input settings (channel order, scale, mean values and mode, output, image endings): how
// their values are read and refused, the image ending filter, the check before a run touches
// anything, and the tool's "input" object and --ext.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include <opencv2/imgcodecs.hpp>

#include "cls_pred/batch/image_listing.h"
#include "cls_pred/cls_pred.h"
#include "cls_pred/network/engine.h"
#include "cls_pred/network/input_settings.h"
#include "fixtures/capture.h"
#include "fixtures/error_of.h"
#include "fixtures/files.h"
#include "fixtures/tool_process.h"

using namespace cls_pred;
using fixtures::error_of;
namespace fs = std::filesystem;

namespace {

// Feeds option values to the functions that read and check the input settings, and compares the
// parsed result or the error text. The settings are then followed outward: pred_file must refuse a
// bad one before it makes the output folder or a network, and the tool must take them from the
// "input" object of its model configuration and from --ext. The tool runs use a tiny network whose
// probabilities can be worked out by hand, so a wrong channel order, scale or mean shows in the
// printed numbers. Two smaller tests cover which side a resize targets and how file endings are
// matched.
TEST(input_settings, absent_or_none_fields_keep_the_fixed_pipeline) {
  // Two inputs have to give the same defaults: no fields at all, and each field present but
  // holding an empty value{}.
  for (const args& a : {args(), args({{channel_order_field, value{}}, {input_scale_field, value{}},
                                      {mean_values_field, value{}}, {mean_mode_field, value{}},
                                      {output_blob_field, value{}}, {output_softmax_field, value{}},
                                      {image_ext_field, value{}}, {"mean_file", value{}}, {std_values_field, value{}},
                                      {resize_shorter_field, value{}}})}) {
    const input_settings s = read_input_settings(a);
    EXPECT_FALSE(s.rgb);
    EXPECT_EQ(s.scale, 1.0);
    EXPECT_TRUE(s.mean_values.empty());
    EXPECT_TRUE(s.std_values.empty());
    // -1 stands for no shorter-side resize; a real setting has to be above 0.
    EXPECT_EQ(s.resize_shorter, -1);
    EXPECT_FALSE(s.pixel_mean);
    EXPECT_EQ(s.output_blob, "prob");
    EXPECT_FALSE(s.output_softmax);
    EXPECT_EQ(s.image_endings, std::vector<std::string>{".jpg"});
  }
}

TEST(input_settings, values_as_hosts_give_them) {
  // The text forms are deliberately uneven: spaces around the numbers, an exponent and a negative
  // mean. 0.00390625 is 1/256, exact in binary, so comparing it with == holds.
  const input_settings s = read_input_settings(args({{channel_order_field, "RGB"},
                                                     {input_scale_field, 0.00390625},
                                                     {mean_values_field, " 104, 117.5 ,-3e1"},
                                                     {output_blob_field, "pool_final"},
                                                     {output_softmax_field, "True"},
                                                     {image_ext_field, "JPEG, .png,tar.gz"}}));
  EXPECT_TRUE(s.rgb);
  EXPECT_EQ(s.scale, 0.00390625);
  EXPECT_EQ(s.mean_values, (std::vector<double>{104, 117.5, -30}));
  EXPECT_EQ(s.output_blob, "pool_final");
  EXPECT_TRUE(s.output_softmax);
  // Endings come out in lower case with one leading dot and in the order given: "JPEG" becomes
  // ".jpeg", while ".png" keeps the dot it has. Only the front gains a dot, so "tar.gz" stays one
  // ending.
  EXPECT_EQ(s.image_endings, (std::vector<std::string>{".jpeg", ".png", ".tar.gz"}));

  // Numbers as Python and JSON hand them over: an integer scale, one mean for every channel,
  // 1 and 0 for the switch, a per-pixel mean from a file.
  const input_settings n = read_input_settings(args({{input_scale_field, std::int64_t{2}},
                                                     {mean_values_field, std::int64_t{128}},
                                                     {output_softmax_field, std::int64_t{1}}}));
  // The integer 2 has to arrive as the real number 2.0, and a single mean stays a list of one; it
  // is not repeated per channel at this stage.
  EXPECT_EQ(n.scale, 2.0);
  EXPECT_EQ(n.mean_values, std::vector<double>{128});
  EXPECT_TRUE(n.output_softmax);
  EXPECT_EQ(read_input_settings(args({{mean_values_field, 0.5}})).mean_values, std::vector<double>{0.5});
  EXPECT_TRUE(read_input_settings(args({{mean_mode_field, "pixel"}, {"mean_file", "m.npy"}})).pixel_mean);
  EXPECT_FALSE(read_input_settings(args({{output_softmax_field, std::int64_t{0}}})).output_softmax);
  // A mean file alone does not mean per-pixel: in "channel" mode the same file leaves pixel_mean
  // false.
  EXPECT_FALSE(read_input_settings(args({{mean_mode_field, "channel"}, {"mean_file", "m.npy"}})).pixel_mean);

  // torchvision's preprocessing: std per channel or one for all, the shorter side as a number or text.
  const input_settings t = read_input_settings(
      args({{std_values_field, "58.395, 57.12,57.375"}, {resize_shorter_field, std::int64_t{256}}}));
  // The text has to be read to the same double as the literal in the code, since the lists are
  // compared exactly.
  EXPECT_EQ(t.std_values, (std::vector<double>{58.395, 57.12, 57.375}));
  EXPECT_EQ(t.resize_shorter, 256);
  EXPECT_EQ(read_input_settings(args({{std_values_field, std::int64_t{64}}})).std_values, std::vector<double>{64});
  EXPECT_EQ(read_input_settings(args({{std_values_field, 0.5}})).std_values, std::vector<double>{0.5});
  // A resize_w of -1 is accepted beside resize_shorter, whereas a real width such as 300 is
  // refused as a clash further down. The number may also come as text.
  EXPECT_EQ(read_input_settings(args({{resize_shorter_field, "300"}, {"resize_w", std::int64_t{-1}}})).resize_shorter,
            300);
}

TEST(input_settings, the_shorter_side_is_the_one_given_to_the_resize) {
  // The pair follows the order of the first two arguments, with -1 for the side left open. For 640
  // and 480 the second is smaller, so it gets 256; equal sides also choose the second.
  EXPECT_EQ(shorter_side_targets(640, 480, 256), (std::pair{-1, 256}));
  EXPECT_EQ(shorter_side_targets(480, 640, 256), (std::pair{256, -1}));
  EXPECT_EQ(shorter_side_targets(500, 500, 224), (std::pair{-1, 224}));
}

TEST(input_settings, wrong_values_name_the_setting_and_what_is_valid) {
  // Each row is a field, a bad value and the part of the message that says what is valid. Some
  // neighbours of these values are accepted: a mean may be negative but a std may not,
  // resize_shorter takes numeric text but input_scale does not, and "True" passes where "true"
  // fails. "1e999" is well formed but overflows a double.
  const struct {
    const char* field;
    value v;
    const char* valid;
  } cases[] = {
      {channel_order_field, "rgb", "BGR or RGB"},
      {channel_order_field, std::int64_t{1}, "BGR or RGB"},
      {input_scale_field, 0.0, "a number above 0"},
      {input_scale_field, -0.5, "a number above 0"},
      {input_scale_field, std::nan(""), "a number above 0"},
      {input_scale_field, "0.5", "a number above 0"},
      {mean_values_field, "104,,123", "numbers separated by commas"},
      {mean_values_field, "104;117;123", "numbers separated by commas"},
      {mean_values_field, "", "numbers separated by commas"},
      {mean_values_field, "1e999", "numbers separated by commas"},
      {mean_values_field, std::numeric_limits<double>::infinity(), "numbers separated by commas"},
      {std_values_field, "58,0,57", "numbers above 0 separated by commas"},
      {std_values_field, "-1", "numbers above 0 separated by commas"},
      {std_values_field, 0.0, "numbers above 0 separated by commas"},
      {std_values_field, "58;57;57", "numbers above 0 separated by commas"},
      {std_values_field, std::nan(""), "numbers above 0 separated by commas"},
      {resize_shorter_field, std::int64_t{0}, "a whole number of pixels above 0"},
      {resize_shorter_field, std::int64_t{-256}, "a whole number of pixels above 0"},
      {resize_shorter_field, 256.5, "a whole number of pixels above 0"},
      {resize_shorter_field, "256px", "a whole number of pixels above 0"},
      {mean_mode_field, "per-pixel", "channel or pixel"},
      {output_blob_field, "", "the name of a layer"},
      {output_blob_field, std::int64_t{3}, "the name of a layer"},
      {output_softmax_field, "true", "True or False (or 1 or 0)"},
      {output_softmax_field, std::int64_t{2}, "True or False (or 1 or 0)"},
      {image_ext_field, "", "file endings separated by commas"},
      {image_ext_field, "jpg,", "file endings separated by commas"},
      {image_ext_field, ".", "file endings separated by commas"},
      {image_ext_field, "../jpg", "file endings separated by commas"},
      {image_ext_field, "j pg", "file endings separated by commas"},
      {image_ext_field, std::int64_t{1}, "file endings separated by commas"},
      {engine_field, "Caffe", "one of caffe, onnx"},
      {engine_field, "", "one of caffe, onnx"},
      {engine_field, std::int64_t{1}, "one of caffe, onnx"},
  };
  for (const auto& c : cases) {
    const std::string message = error_of([&] { check_input_settings(args({{c.field, c.v}})); });
    SCOPED_TRACE(message);
    // rfind with position 0 can match only at the start, so this requires the message to begin
    // with the option's name.
    EXPECT_EQ(message.rfind(std::string("option ") + c.field + " must be ", 0), 0u);
    EXPECT_NE(message.find(c.valid), std::string::npos);
    EXPECT_NE(message.find(repr(c.v)), std::string::npos);  // what was given
    // Checking the value alone must give the very same message as checking it within a full set of
    // arguments, so the two entry points cannot drift apart.
    EXPECT_EQ(error_of([&] { check_input_value(c.field, c.v); }), message);
  }
}

TEST(input_settings, settings_that_contradict_each_other_are_errors) {
  // Even with both values valid, two sources for the mean are refused; neither silently wins.
  EXPECT_NE(error_of([] { check_input_settings(args({{mean_values_field, "1,2,3"}, {"mean_file", "m.npy"}})); })
                .find("option mean_values and option mean_file (--mean) are both set"),
            std::string::npos);
  // Three ways to lack a mean file: no field, a field holding nothing, and mean values given in
  // its place. The last shows that per-pixel mode is not satisfied by mean values.
  for (const std::vector<args::field>& fields : std::vector<std::vector<args::field>>{
           {{mean_mode_field, "pixel"}},
           {{mean_mode_field, "pixel"}, {"mean_file", value{}}},
           {{mean_mode_field, "pixel"}, {mean_values_field, "1"}}}) {
    const args a(fields);
    EXPECT_NE(error_of([&] { check_input_settings(a); }).find("option mean_mode 'pixel' needs a mean file"),
              std::string::npos);
  }
  // Either explicit side is enough to clash with resize_shorter; they need not both be set.
  for (const char* side : {"resize_w", "resize_h"})
    EXPECT_NE(error_of([&] { check_input_settings(args({{resize_shorter_field, std::int64_t{256}}, {side, std::int64_t{300}}})); })
                  .find("option resize_shorter and option resize_w / resize_h (--resize_w, --resize_h) are both set"),
              std::string::npos)
        << side;
  // Each value on its own is fine.
  EXPECT_NO_THROW(check_input_value(mean_mode_field, "pixel"));
  // check_input_value sees one field and no others, so it cannot report a clash; that takes
  // check_input_settings.
  EXPECT_NO_THROW(check_input_value(resize_shorter_field, std::int64_t{256}));
}

TEST(image_names, endings_are_compared_without_regard_to_case) {
  const std::vector<std::string> jpg = {".jpg"}, several = {".jpeg", ".png", ".tar.gz"};
  // Only the very end of a name counts, dot included: "d.jpg.png" is a png and not a jpg, "jpg"
  // has no dot and matches nothing, and ".jpg" matches even with nothing before it.
  const struct {
    const char* name;
    bool jpg, several;
  } cases[] = {
      {"a.jpg", true, false},   {"A.JPG", true, false},     {"a.jpeg", false, true}, {"b.JPEG", false, true},
      {"c.Png", false, true},   {"d.jpg.png", false, true}, {"e.png.jpg", true, false}, {"x.tar.gz", false, true},
      {".jpg", true, false},    {"jpg", false, false},      {"a.pngx", false, false}, {"a_png", false, false},
      {"", false, false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(has_image_ending(c.name, jpg), c.jpg) << c.name;
    EXPECT_EQ(has_image_ending(c.name, several), c.several) << c.name;
  }
}

TEST(input_settings, a_wrong_value_stops_pred_file_before_anything_is_touched) {
  fixtures::temp_dir dir("input_settings_run");
  fixtures::host_guard g;
  fs::create_directories(dir.path / "images");
  // One value is empty, one is misspelt, and "pixel" is valid by itself but lacks its mean file,
  // so both the single-value and the combined checks have to run early.
  for (const auto& [field, v] : std::vector<std::pair<std::string, value>>{
           {image_ext_field, ""}, {channel_order_field, "BRG"}, {mean_mode_field, "pixel"}}) {
    ::cls_pred::cls_pred p(fixtures::config(), std::vector<std::string>{"--img_dir", (dir.path / "images").string(),
                                                                      "--pred_dir", (dir.path / "out").string()});
    // set_arg stands outside error_of: it has to accept the bad value without throwing, and the
    // refusal comes from pred_file.
    p.set_arg(field, v);
    const std::string message = error_of([&] { p.pred_file(); });
    EXPECT_NE(message.find("option " + field), std::string::npos) << message;
    // The output folder must not even have been created, and below, no network object may exist.
    EXPECT_FALSE(fs::exists(dir.path / "out")) << field;
    EXPECT_FALSE(p._caffe_net) << field;
  }
}

// The tool: "input" of the model configuration and --ext, on a real tiny network whose class
// "a" follows the first plane and "b" the third.
TEST(input_settings, the_tool_takes_them_from_the_model_configuration_and_ext) {
  fixtures::temp_dir dir("input_settings_tool");
  const auto model = fixtures::tiny_model::write(dir.path);
  fs::create_directories(dir.path / "images");
  // Exact pixels in every file: PNG bytes whatever the name (OpenCV reads by content).
  std::vector<unsigned char> png;
  // Each pixel is B = 2, G = 0, R = 0 in an 8 x 8 image, so one plane sums to 64 x 2 = 128 and the
  // other two to 0.
  ASSERT_TRUE(cv::imencode(".png", cv::Mat(8, 8, CV_8UC3, cv::Scalar(2, 0, 0)), png));
  for (const char* name : {"blue.PNG", "blue.jpg", "blue.tiff"})
    dir.write("images/" + std::string(name), std::string(png.begin(), png.end()));
  // Each call rewrites the same model.json and uses the same output folder. `input` is pasted in
  // as raw JSON, which lets the cases below pass a wrong type or an unknown key.
  const auto run = [&](const std::string& input, std::vector<std::string> extra) {
    const std::string config = dir.write("model.json", R"({"classes": ["a", "b"], "thresholds": {}, "default_threshold": 0,
        "args": {"--def": "tiny.prototxt", "--net": "tiny.caffemodel", "--data_size": 8, "--force_cpu": 1},
        "input": )" + input + "}").string();
    std::vector<std::string> a = {"--model_config", config, "--img_dir", (dir.path / "images").string(),
                                  "--pred_dir", (dir.path / "out").string(), "--jobs", "1"};
    a.insert(a.end(), extra.begin(), extra.end());
    return fixtures::run_tool(a, dir.path);
  };
  // Reads the file anew at each call, so it shows the latest run that wrote it; call it only after
  // that run's status has been checked.
  const auto detail = [&] { return fixtures::lines_of(fixtures::slurp(dir.path / "out" / "images" / "detail.csv")); };

  // The image's own B, G, R order: blue is "a" (softmax of 0.05 x 64 x 2 = 6.4 against 0).
  auto r = run("{}", {});
  ASSERT_EQ(r.status, 0) << r.err;
  // 1 / (1 + e^-6.4) is 0.9983. Only blue.jpg is listed, because .jpg is the default ending and
  // the other two files are passed over.
  EXPECT_EQ(detail(), (std::vector<std::string>{"name result a b", "blue.jpg Found 0.9983 0.0017"}));

  // R, G, B planes: blue lands on the third plane and is "b"; the output read before its
  // softmax, with one added, gives the same; --ext picks the endings (and wins over "input").
  r = run(R"({"channel_order": "RGB", "output_blob": "ip", "output_softmax": true, "image_ext": ["jpg"]})",
          {"--ext", "png,TIFF"});
  ASSERT_EQ(r.status, 0) << r.err;
  // The two numbers have changed places, and blue.jpg is gone although "image_ext" names jpg.
  // "TIFF" finds blue.tiff and "png" finds blue.PNG, so case is ignored both ways.
  EXPECT_EQ(detail(), (std::vector<std::string>{"name result a b", "blue.PNG Found 0.0017 0.9983",
                                                "blue.tiff Found 0.0017 0.9983"}));

  // The scale applies after the mean: (2 - 1) x 0.5 gives 1.6 against 0.
  r = run(R"({"mean_values": "1,0,0", "input_scale": 0.5})", {});
  ASSERT_EQ(r.status, 0) << r.err;
  // 0.5 x 64 x 0.05 = 1.6, and 1 / (1 + e^-1.6) = 0.8320. Scaling first would give 2 x 0.5 - 1 = 0
  // and an even 0.5 for both classes, so the order of the two steps is pinned down. Row 0 is the
  // header.
  EXPECT_EQ(detail().at(1), "blue.jpg Found 0.8320 0.1680");

  // Wrong values: errors naming the file and the setting (status 1), or --ext (usage, status 2).
  for (const auto& [input, detail_text] : std::vector<std::pair<std::string, std::string>>{
           {R"({"channel_order": "GBR"})", "option channel_order must be BGR or RGB, got 'GBR'"},
           {R"({"mean_values": [104, "x"]})", "option mean_values must be numbers separated by commas"},
           {R"({"mean_values": [104, {"b": 1}]})", "\"mean_values\": a list of numbers or text only"},
           {R"({"scale": 2})", "\"scale\" is not an input setting; expected one of channel_order, input_scale"},
           {R"({"output_softmax": {}})", "\"output_softmax\" is a"},
           {R"(["RGB"])", "expected an object of setting to value"},
       }) {
    r = run(input, {});
    EXPECT_EQ(r.status, 1) << input << "\n" << r.err;
    EXPECT_NE(r.err.find("model config " + (dir.path / "model.json").string() + ": \"input\": "), std::string::npos)
        << r.err;
    // The texts show two stages of refusal: "x" inside a list gets as far as the option's own
    // check, while an object inside a list is turned away earlier as something a list may not
    // hold.
    EXPECT_NE(r.err.find(detail_text), std::string::npos) << r.err;
  }
  // An empty value, an empty item between commas and no value at all are the same kind of usage
  // error.
  for (const auto& ext : std::vector<std::vector<std::string>>{{"--ext", ""}, {"--ext=jpg,,png"}, {"--ext"}}) {
    r = run("{}", ext);
    EXPECT_EQ(r.status, 2) << r.err;
    EXPECT_NE(r.err.find("argument --ext: expected"), std::string::npos) << r.err;
  }
  // A missing output names the ones the network has; a mean that fits no channel count too.
  r = run(R"({"output_blob": "pool_final"})", {});
  EXPECT_EQ(r.status, 1);
  // Which outputs exist depends on the network, so this cannot be refused by looking at the
  // setting alone.
  EXPECT_NE(r.err.find("has no output 'pool_final'; its outputs: prob"), std::string::npos) << r.err;
  r = run(R"({"mean_values": "1,2"})", {});
  EXPECT_EQ(r.status, 1);
  // One value serves every channel and three give one each; two fit neither, which shows only
  // against the network's channel count.
  EXPECT_NE(r.err.find("option mean_values holds 2 values, but the network takes 3 channels: give 1 or 3"),
            std::string::npos)
      << r.err;
  // Earlier successful runs share this folder, so a summary may already be there. The check fails
  // only if the file exists and is empty; a missing one passes, and && keeps slurp from being
  // called on it.
  EXPECT_FALSE(fs::exists(dir.path / "out" / "images" / "summary.txt") &&
               fixtures::slurp(dir.path / "out" / "images" / "summary.txt").empty());
}

}  // namespace
