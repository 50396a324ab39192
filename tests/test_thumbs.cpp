// Thumbnails: their size rule, sharp enlargement of tiny images, and writing a folder's worth.
#include <filesystem>

#include <gtest/gtest.h>
#include <opencv2/imgcodecs.hpp>

#include "cls_pred/errors.h"
#include "cls_pred/output/thumbs.h"
#include "fixtures/files.h"
#include "fixtures/shared_models.h"

using namespace cls_pred;
namespace fs = std::filesystem;

namespace {

TEST(thumbs, size_rule) {
  struct c {
    cv::Size in, out;
  };
  // The width is capped at 160 and the height follows in proportion: 161 x 90 gives 90 * 160 / 161
  // = 89.4, rounded to 89. For 3000 x 2 the height would be 0.1 and is raised to 1.
  for (const auto& [in, out] : std::vector<c>{
           {{32, 32}, {32, 32}},     // never larger than the image: the page enlarges it
           {{28, 28}, {28, 28}},
           {{80, 20}, {80, 20}},
           {{160, 90}, {160, 90}},
           {{161, 90}, {160, 89}},
           {{640, 480}, {160, 120}},
           {{500, 375}, {160, 120}},
           {{3000, 2}, {160, 1}},    // never below one pixel
           {{1, 1}, {1, 1}},
       })
    EXPECT_EQ(thumb_size(in), out) << in;
}

TEST(thumbs, names_keep_a_jpeg_ending) {
  EXPECT_EQ(thumb_name("cat_0001.jpg"), "cat_0001.jpg");
  EXPECT_EQ(thumb_name("n01440764_tench.JPEG"), "n01440764_tench.JPEG");
  EXPECT_EQ(thumb_name("scan.png"), "scan.png.jpg");
  EXPECT_EQ(thumb_name("a b,c.JpG"), "a b,c.JpG");
}

TEST(thumbs, written_for_every_image_that_decodes) {
  std::string reason;
  if (!fixtures::have_shared(&reason)) GTEST_SKIP() << reason;
  fixtures::temp_dir dir("thumbs");
  const fs::path img = dir.path / "img";
  fs::create_directories(img);
  fs::copy_file(fs::path(fixtures::shared_images("cifar10")) / "cat_0002.jpg", img / "cat 0002.jpg");
  fs::copy_file(fs::path(fixtures::shared_images("mnist")) / "t10k_00003.jpg", img / "t10k_00003.jpg");
  cv::imwrite((img / "wide.jpg").string(), cv::Mat(300, 1200, CV_8UC3, cv::Scalar(0, 200, 0)));
  dir.write("img/broken.jpg", "not an image");
  // Entry k belongs to row 998 + k: the cat is row 998, broken.jpg 999, missing.jpg 1000, the
  // digit 1001 and wide.jpg 1002. Failed entries still use up their row.
  const std::vector<std::string> names{"cat 0002.jpg", "broken.jpg", "missing.jpg", "t10k_00003.jpg", "wide.jpg"};

  // Rows 998 to 1002: the folder of a thousand rows changes after the second.
  const auto written = write_thumbs((dir.path / "out").string(), img.string(), names, 998);
  // The result has one flag per name in input order, and a file that is missing or does not decode
  // gives false without stopping the rest.
  EXPECT_EQ(written, (std::vector<bool>{true, false, false, true, true}));
  const fs::path thumbs = dir.path / "out" / thumbs_dir_name;
  // imread returns an empty image on failure, so the size check also shows that the file exists
  // and decodes.
  EXPECT_EQ(cv::imread((thumbs / "0000" / "cat 0002.jpg").string()).size(), cv::Size(32, 32));
  const cv::Mat digit = cv::imread((thumbs / "0001" / "t10k_00003.jpg").string());
  EXPECT_EQ(digit.size(), cv::Size(28, 28));
  EXPECT_EQ(digit.channels(), 3);  // a gray source is written as colour, as the page shows it
  // 1200 x 300 shrinks by 7.5 to 160 x 40.
  EXPECT_EQ(cv::imread((thumbs / "0001" / "wide.jpg").string()).size(), cv::Size(160, 40));
  EXPECT_FALSE(fs::exists(thumbs / "0000" / "broken.jpg"));
  EXPECT_FALSE(fs::exists(thumbs / "0001" / "missing.jpg"));
  EXPECT_EQ(thumb_folder(0), "0000");
  EXPECT_EQ(thumb_folder(999), "0000");
  EXPECT_EQ(thumb_folder(1000), "0001");
  // The folder is the row divided by 1000, padded to at least four digits, so larger numbers
  // simply grow wider.
  EXPECT_EQ(thumb_folder(12345678), "12345");
}

TEST(thumbs, errors_name_the_path_or_name_at_fault) {
  fixtures::temp_dir dir("thumbs");
  fs::create_directories(dir.path / "img");
  cv::imwrite((dir.path / "img" / "a.jpg").string(), cv::Mat(10, 10, CV_8UC3, cv::Scalar::all(9)));
  // A folder in the way of the thumbnail file.
  fs::create_directories(dir.path / "out" / thumbs_dir_name / "0000" / "a.jpg");
  try {
    // No first row is given, so a.jpg lands in folder 0000, where the directory of that name
    // blocks the write.
    write_thumbs((dir.path / "out").string(), (dir.path / "img").string(), {"a.jpg"});
    FAIL() << "no error";
  } catch (const error& e) {
    EXPECT_NE(std::string(e.what()).find("thumbs/0000/a.jpg"), std::string::npos) << e.what();
  }
  // A name that climbs out of the image folder raises an error, unlike a missing image, which only
  // gives false.
  EXPECT_THROW(write_thumbs((dir.path / "out").string(), (dir.path / "img").string(), {"../a.jpg"}), error);
}

}  // namespace
