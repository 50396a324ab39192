// What a run of the tool loads: OpenCV's codecs, video input and windows, with GDAL, FFmpeg,
// GStreamer and Qt behind them, only when the run uses them. The dynamic linker's own account
// (LD_DEBUG=files) of the full tool's process says which libraries came in.
#include <filesystem>
#include <set>
#include <string>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <opencv2/imgcodecs.hpp>
#include <opencv2/videoio.hpp>

#include "cls_pred/common/loadable_module.h"
#include "cls_pred/errors.h"
#include "fixtures/files.h"
#include "fixtures/shared_models.h"
#include "fixtures/test_name.h"
#include "fixtures/tool_process.h"

namespace fs = std::filesystem;
using fixtures::temp_dir;

namespace {

// The stems the dynamic linker names in "file=libgdal.so.32 [0];  needed by ..." lines.
std::set<std::string> libraries_loaded(const fs::path& debug_dir) {
  std::set<std::string> out;
  for (const auto& entry : fs::directory_iterator(debug_dir))
    for (const auto& line : fixtures::lines_of(fixtures::slurp(entry.path()))) {
      const auto at = line.find("file=");
      if (at == std::string::npos || line.find("[0];  ") == std::string::npos) continue;
      const auto name = fs::path(line.substr(at + 5, line.find(' ', at) - at - 5)).filename().string();
      out.insert(name.substr(0, name.find(".so")));
    }
  return out;
}

struct startup_case {
  std::string name;
  std::vector<std::string> args;  ///< after the model configuration and the image folder, or alone
  bool alone = false;             ///< args without a model configuration and folders (--help)
  std::string file;               ///< the one input the folder holds: a.jpg, a.png or clip.avi
  std::set<std::string> loaded, not_loaded;
};

const std::set<std::string> heavy = {"libopencv_imgcodecs", "libopencv_videoio", "libopencv_highgui", "libgdal",
                                     "libQt5Core", "libgstreamer-1.0", "libavcodec"};

std::vector<startup_case> cases() {
  return {
      {"help", {"--help"}, true, "", {}, heavy},
      {"version", {"--version"}, true, "", {}, heavy},
      // Read by our JPEG reader, marked images and the report's thumbnails written by our writer.
      {"jpeg_run_with_marked_images_and_report_loads_none", {"--save_img", "True", "--save_mark", "True", "--report"},
       false, "a.jpg", {}, heavy},
      {"png_run_loads_the_codecs_only", {"--ext", "png", "--save_img", "True"}, false, "a.png",
       {"libopencv_imgcodecs", "libgdal"},
       {"libopencv_videoio", "libopencv_highgui", "libQt5Core", "libgstreamer-1.0", "libavcodec"}},
      {"video_run_loads_the_video_input", {"--video_ext", "avi"}, false, "clip.avi",
       {"libopencv_videoio", "libavcodec"}, {"libopencv_highgui", "libQt5Core"}},
  };
}

class loaded_libraries : public testing::TestWithParam<startup_case> {};

TEST_P(loaded_libraries, a_run_loads_what_it_uses) {
  std::string reason;
  if (!fixtures::have_shared(&reason)) GTEST_SKIP() << reason;
  const auto& c = GetParam();
  temp_dir t("loaded");
  const fs::path images = t.path / "images", debug = t.path / "ld";
  fs::create_directories(images);
  fs::create_directories(debug);
  const cv::Mat picture(32, 32, CV_8UC3, cv::Scalar(40, 120, 200));
  if (c.file == "a.jpg" || c.file == "a.png") {
    ASSERT_TRUE(cv::imwrite((images / c.file).string(), picture));
  }
  if (c.file == "clip.avi") {
    cv::VideoWriter w((images / c.file).string(), cv::CAP_OPENCV_MJPEG, cv::VideoWriter::fourcc('M', 'J', 'P', 'G'),
                      10, picture.size());
    ASSERT_TRUE(w.isOpened());
    for (int i = 0; i < 3; ++i) w.write(picture);
  }
  std::vector<std::string> args;
  if (!c.alone)
    args = {"--model_config", fixtures::write_cifar_config(t.path.string()), "--img_dir", images.string(),
            "--pred_dir", (t.path / "out").string(), "--engine", "native", "--jobs", "1", "--log_level", "error"};
  args.insert(args.end(), c.args.begin(), c.args.end());
  const auto r = fixtures::run_tool(args, t.path, {{"LD_DEBUG", "files"}, {"LD_DEBUG_OUTPUT", (debug / "ld").string()}});
  ASSERT_EQ(r.status, 0) << r.err;
  if (c.file == "a.jpg") {
    ASSERT_TRUE(fs::exists(t.path / "out" / "images" / "images_pred" / "Found_a.jpg")) << r.err;
    ASSERT_TRUE(fs::exists(t.path / "out" / "images" / "report.html")) << r.err;
  }
  const auto libs = libraries_loaded(debug);
  ASSERT_TRUE(libs.count("libopencv_core")) << "no account of the full tool's libraries";
  for (const auto& name : c.loaded) EXPECT_TRUE(libs.count(name)) << c.name << ": " << name << " not loaded";
  for (const auto& name : c.not_loaded) EXPECT_FALSE(libs.count(name)) << c.name << ": " << name << " loaded";
}

INSTANTIATE_TEST_SUITE_P(runs, loaded_libraries, testing::ValuesIn(cases()), fixtures::by_name);

}  // namespace

namespace {

TEST(modules, are_looked_for_beside_the_binary_first) {
  // The tests run from build/bin, the modules are in build/lib/cls_pred: found from the binary's
  // own place whatever the working folder.
  const auto dirs = cls_pred::module_dirs();
  ASSERT_FALSE(dirs.empty());
  EXPECT_EQ(fs::path(dirs.front()), fs::canonical(CLS_PRED_BINARY_DIR) / "lib" / "cls_pred");
  for (const auto& d : dirs) EXPECT_TRUE(fs::path(d).is_absolute()) << d;
}

TEST(modules, a_missing_module_is_an_error_naming_it_and_its_use) {
  try {
    cls_pred::module_entry("libcls_pred_none.so", "entry", "what it is for");
    FAIL() << "no error";
  } catch (const cls_pred::error& e) {
    EXPECT_THAT(e.what(), testing::HasSubstr("libcls_pred_none.so (what it is for)"));
    EXPECT_THAT(e.what(), testing::HasSubstr("the installation is incomplete"));
  }
}

TEST(modules, a_module_without_the_entry_asked_for_is_an_error) {
  try {
    cls_pred::module_entry("libcls_pred_images.so", "no_such_entry", "reading images");
    FAIL() << "no error";
  } catch (const cls_pred::error& e) {
    EXPECT_THAT(e.what(), testing::HasSubstr("has no no_such_entry"));
  }
}

}  // namespace
