// Output paths come only from the result directory, fixed names and the listed file names: a name
// that is not a bare file name (from a hook, a derived class or a caller) never reaches a path.
#include <gtest/gtest.h>
#include <opencv2/imgcodecs.hpp>

#include "cls_pred/cls_pred.h"
#include "cls_pred/common/paths.h"
#include "fixtures/capture.h"
#include "fixtures/files.h"
#include "fixtures/tool_process.h"

using namespace cls_pred;
namespace fs = std::filesystem;

namespace {

// Checks the name guard at two levels. The first test gives it plain strings, some to be returned
// unchanged and some to be refused with a message that quotes the label passed in. The second test
// runs a whole prediction with a subclass whose hooks supply the listed name or the prefix of the
// saved image, and checks that the run ends with an error and leaves no file behind.
TEST(bare_name, only_a_plain_file_name_passes) {
  for (const std::string ok : {"a.jpg", "..a.jpg", "a..jpg", " .jpg", "-x.jpg", "a b.jpg", "\xc3\xa9.jpg", "...", "a\\b.jpg"})
    EXPECT_EQ(bare_name(ok, "name"), ok);
  // These are std::string objects so that the last one can carry a NUL: its length of 7 counts all
  // of a, NUL, b and .jpg.
  for (const std::string& bad : {std::string(), std::string("."), std::string(".."), std::string("../x.jpg"),
                                std::string("sub/x.jpg"), std::string("/etc/x.jpg"), std::string("x.jpg/"),
                                std::string("a\0b.jpg", 7)}) {
    SCOPED_TRACE(bad);
    try {
      bare_name(bad, "image name");
      ADD_FAILURE() << "accepted";
    } catch (const error& e) {
      EXPECT_NE(std::string(e.what()).find("image name '"), std::string::npos) << e.what();
      EXPECT_NE(std::string(e.what()).find("not a bare file name"), std::string::npos) << e.what();
    }
  }
}

/// A run whose hooks hand back names that would leave their folders.
struct escaping : ::cls_pred::cls_pred {
  explicit escaping(std::shared_ptr<model_config> c) : cls_pred(std::move(c)) {}
  std::string new_name, prefix = "Found_";
  // An empty new_name leaves the listing alone, so that a case can test the prefix by itself.
  // Replacing names[0] needs at least one listed image.
  void pred_file_startup(const std::string&, std::vector<std::string>& names) override {
    if (!new_name.empty()) names[0] = new_name;
  }
  std::string get_pred_file_prefix(const det_dict&, cv::Mat&, const std::string&) override { return prefix; }
};

TEST(bare_name, names_from_hooks_that_would_leave_a_folder_end_the_run_before_any_access) {
  fixtures::scratch_dir dir("names");
  const auto model = fixtures::tiny_model::write(dir.path / "model");
  fs::create_directories(dir.path / "imgs");
  cv::imwrite((dir.path / "imgs" / "x.jpg").string(), cv::Mat(8, 8, CV_8UC3, cv::Scalar(1, 2, 3)));
  // A real, readable image outside the folder: without the name check the run could open it and go
  // on, rather than fail because the file is missing.
  cv::imwrite((dir.path / "outside.jpg").string(), cv::Mat(8, 8, CV_8UC3, cv::Scalar(1, 2, 3)));
  const struct {
    std::string name, prefix, named;
  } cases[] = {
      {"../outside.jpg", "Found_", "image name '../outside.jpg'"},
      {(dir.path / "outside.jpg").string(), "Found_", "image name '" + (dir.path / "outside.jpg").string() + "'"},
      {"", "../../", "save_img: image name '../../x.jpg'"},
      {"", "sub/", "save_img: image name 'sub/x.jpg'"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.named);
    fixtures::host_guard g;
    const fs::path out = dir.path / "out";
    // All cases share one output folder, so it is cleared each time; otherwise the checks below
    // could see what an earlier case left.
    fs::remove_all(out);
    auto p = ::cls_pred::cls_pred::make<escaping>(
        fixtures::config({"a", "b"}, {{"a", 0.0}, {"b", 0.0}}),
        std::vector<std::string>{"--def", model.prototxt, "--net", model.caffemodel, "--data_size", "8",
                                 "--force_cpu", "1", "--img_dir", (dir.path / "imgs").string(), "--pred_dir",
                                 out.string(), "--save_img", "True"});
    p->new_name = c.name;
    // The prefix is joined to x.jpg. From images_pred, "../../" would lead up to out/x.jpg, and
    // "sub/" down into images_pred/sub.
    p->prefix = c.prefix;
    try {
      p->pred_file();
      ADD_FAILURE() << "no error";
    } catch (const error& e) {
      EXPECT_NE(std::string(e.what()).find(c.named), std::string::npos) << e.what();
    }
    // Nothing was written outside the result directory's image folder.
    EXPECT_FALSE(fs::exists(out / "x.jpg"));
    EXPECT_FALSE(fs::exists(out / "imgs" / "x.jpg"));
    EXPECT_FALSE(fs::exists(out / "imgs" / "images_pred" / "sub"));
    // One line is the header alone: the image gets no row, even when the error comes as late as
    // the save.
    EXPECT_EQ(fixtures::lines_of(fixtures::slurp(out / "imgs" / "detail.csv")).size(), 1u);
  }
}

}  // namespace
