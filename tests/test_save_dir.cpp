// Result directory: path rules and creation.
#include <filesystem>
#include <fstream>

#include <gtest/gtest.h>

#include "cls_pred/cls_pred.h"
#include "cls_pred/common/paths.h"
#include "cls_pred/output/save_dir.h"
#include "fixtures/capture.h"
#include "fixtures/files.h"

using namespace cls_pred;
namespace fs = std::filesystem;
using fixtures::temp_dir;

namespace {

// Expected values are plain strings with forward slashes, so the joining rule is compared
// character by character, without touching the disk.
TEST(result_dir, forms_pred_dir_plus_last_component) {
  struct c {
    std::string pred, img, expected;
  };
  // Trailing slashes of the image folder are dropped, however many, before its last component is
  // taken. When no component is left, as with "/" or "", the result is "out/" with its slash kept.
  for (const auto& [pred, img, expected] : std::vector<c>{{"out", "D:/data/batch7", "out/batch7"},
                                                          {"out", "D:/data/batch7/", "out/batch7"},
                                                          {"out", "D:/data/batch7///", "out/batch7"},
                                                          {"out", "batch7", "out/batch7"},
                                                          {"out/", "data/batch7", "out/batch7"},
                                                          {"out", "/", "out/"},
                                                          {"out", "", "out/"}}) {
    EXPECT_EQ(result_dir(pred, img), expected) << pred << " + " << img;
  }
  // No image folder at all differs from an empty one: the result is "out", without a slash.
  EXPECT_EQ(result_dir("out", std::nullopt), "out");
}

TEST(path_split, head_and_tail) {
  // A trailing slash gives an empty tail, so a caller that wants the folder name has to strip it
  // first.
  EXPECT_EQ(path_split("a/b/"), (std::pair<std::string, std::string>{"a/b", ""}));
  EXPECT_EQ(path_split("b"), (std::pair<std::string, std::string>{"", "b"}));
  // The root slash stays in the head, or "/b" would look like the relative "b".
  EXPECT_EQ(path_split("/b"), (std::pair<std::string, std::string>{"/", "b"}));
}

TEST(get_pred_save_dir, creates_missing_parents_and_keeps_existing) {
  temp_dir t;
  ::cls_pred::cls_pred p(fixtures::config(), std::vector<std::string>{
      "--pred_dir", (t.path / "out").string(), "--img_dir", "/data/batch7/"});
  const std::string dir = p.get_pred_save_dir();
  EXPECT_EQ(dir, (t.path / "out" / "batch7").string());
  EXPECT_TRUE(fs::is_directory(dir));
  // The marker file shows that the second call reuses the folder instead of emptying or recreating
  // it.
  fs::path keep = fs::path(dir) / "keep.txt";
  std::ofstream(keep) << "x";
  EXPECT_EQ(p.get_pred_save_dir(), dir);
  EXPECT_TRUE(fs::exists(keep));
}

TEST(get_pred_save_dir, errors_name_the_cause) {
  temp_dir t;
  ::cls_pred::cls_pred unset(fixtures::config(), std::vector<std::string>{});
  // Without a pred_dir there is no place to create, so the call throws.
  EXPECT_THROW(unset.get_pred_save_dir(), error);
  // A regular file stands where a parent folder is needed, so creating file/sub/x has to fail.
  std::ofstream(t.path / "file") << "x";
  ::cls_pred::cls_pred blocked(fixtures::config(), std::vector<std::string>{
      "--pred_dir", (t.path / "file" / "sub").string(), "--img_dir", "x"});
  try {
    blocked.get_pred_save_dir();
    // Reached only when nothing was thrown.
    FAIL();
  } catch (const error& e) {
    EXPECT_NE(std::string(e.what()).find((t.path / "file" / "sub").string()), std::string::npos) << e.what();
  }
}

TEST(ensure_dir, a_directory_made_meanwhile_is_no_error) {
  temp_dir t;
  const std::string d = (t.path / "a" / "b").string();
  ensure_dir(d);
  EXPECT_NO_THROW(ensure_dir(d));  // as if another process had just created it
}

}  // namespace
