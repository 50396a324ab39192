// Marked result images: which texts go where, the pixels of the written JPEG, and failures.
#include <filesystem>

#include <gtest/gtest.h>
#include <opencv2/imgcodecs.hpp>

#include "cls_pred/cls_pred.h"
#include "cls_pred/output/marked_text.h"
#include "fixtures/capture.h"
#include "fixtures/files.h"

using namespace cls_pred;
namespace fs = std::filesystem;

namespace {

TEST(marked_texts, order_skip_rule_and_baselines) {
  using rows = std::vector<std::pair<std::string, int>>;
  struct c {
    det_dict dets;
    rows expected;
  };
  for (const auto& [dets, expected] : std::vector<c>{
           {{}, {}},
           {{{"dog", 0.10f}, {"cat", 0.85f}}, {{"cat 0.85", 120}, {"dog 0.10", 220}}},
           {{{"cat", 0.9f}, {"dog", 0.004f}, {"bird", 0.3f}}, {{"cat 0.90", 120}, {"bird 0.30", 220}}},  // no gap
           {{{"a", 0.0051f}}, {{"a 0.01", 120}}},
           {{{"a", 0.0049f}}, {}},
           {{{"x", 0.5f}, {"y", 0.5f}, {"z", 0.7f}}, {{"z 0.70", 120}, {"x 0.50", 220}, {"y 0.50", 320}}},  // ties stay
       }) {
    rows got;
    for (const auto& m : marked_texts(dets)) {
      EXPECT_EQ(m.x, 20);
      got.emplace_back(m.text, m.y);
    }
    EXPECT_EQ(got, expected) << dets.to_string();
  }
}

struct saver {
  fixtures::temp_dir dir{"save"};
  ::cls_pred::cls_pred p{fixtures::config(), std::vector<std::string>{}};
  saver() { p._save_dir = (dir.path / "out").string(); }
  fs::path path(const std::string& suffix, const std::string& name) const {
    return dir.path / "out" / ("images_" + suffix) / name;
  }
};

const cv::Mat gray(400, 700, CV_8UC3, cv::Scalar(128, 128, 128));

bool is_red(const cv::Vec3b& px) { return px[2] > 150 && px[1] < 100 && px[0] < 100; }

/// Column extent of red text whose baseline is `row`, or -1 when there is none.
int red_width(const cv::Mat& im, int row) {
  int lo = im.cols, hi = -1;
  for (int y = std::max(0, row - 55); y <= row; ++y)
    for (int x = 0; x < im.cols; ++x)
      if (is_red(im.at<cv::Vec3b>(y, x))) lo = std::min(lo, x), hi = std::max(hi, x);
  return hi < 0 ? -1 : hi - lo;
}

/// First and last row holding red text; (-1, -1) when there is none.
std::pair<int, int> red_rows(const cv::Mat& im) {
  std::pair<int, int> r{-1, -1};
  for (int y = 0; y < im.rows; ++y)
    for (int x = 0; x < im.cols; ++x)
      if (is_red(im.at<cv::Vec3b>(y, x))) {
        if (r.first < 0) r.first = y;
        r.second = y;
      }
  return r;
}

TEST(save_img, text_rows_in_the_written_pixels) {
  saver s;
  // "mmmmmm" is far wider than "i": the widths show which entry sits on which row.
  s.p.save_img({{"i", 0.10f}, {"skip", 0.004f}, {"mmmmmm", 0.85f}}, gray.clone(), "Found_a.jpg", "pred");
  const cv::Mat im = cv::imread(s.path("pred", "Found_a.jpg").string());
  ASSERT_FALSE(im.empty());
  const int w1 = red_width(im, 120), w2 = red_width(im, 220);
  EXPECT_GT(w1, 0);
  EXPECT_GT(w2, 0);
  EXPECT_GT(w1, w2 + 150) << "the higher confidence belongs on the first row";
  // Scale-3 text stands about 65 rows above its baseline.
  const auto [top, bottom] = red_rows(im);
  EXPECT_GT(top, 120 - 75) << "nothing above the first row";
  EXPECT_LE(bottom, 225) << "the skipped entry must leave no third row";
  // The white shadow shows below and right of the red text.
  int white = 0;
  for (int x = 0; x < im.cols; ++x) white += im.at<cv::Vec3b>(122, x)[0] > 220;
  EXPECT_GT(white, 0);

  // An empty dictionary writes the plain image into images_mark, created beside images_pred.
  s.p.save_img({}, gray.clone(), "None_b.jpg", "mark");
  const cv::Mat plain = cv::imread(s.path("mark", "None_b.jpg").string());
  ASSERT_FALSE(plain.empty());
  EXPECT_EQ(red_rows(plain).first, -1);
}

/// The first eight values of the JPEG's first quantisation table (zig-zag order).
std::vector<int> first_quant_values(const fs::path& p) {
  const std::string b = fixtures::slurp(p);
  const auto at = b.find("\xFF\xDB");
  if (at == std::string::npos || at + 13 > b.size()) return {};
  std::vector<int> v;
  for (std::size_t k = 0; k < 8; ++k) v.push_back(static_cast<unsigned char>(b[at + 5 + k]));
  return v;
}

TEST(save_img, writes_at_jpeg_quality_50) {
  saver s;
  s.p.save_img({}, gray.clone(), "q.jpg", "pred");
  // libjpeg's quality 50 is its standard luminance table unscaled.
  EXPECT_EQ(first_quant_values(s.path("pred", "q.jpg")), (std::vector<int>{16, 11, 12, 14, 12, 10, 16, 14}));
}

TEST(save_img, failures_are_errors_naming_the_path) {
  saver s;
  ::cls_pred::cls_pred fresh(fixtures::config(), std::vector<std::string>{});
  EXPECT_THROW(fresh.save_img({}, gray.clone(), "a.jpg", "pred"), error);  // no run, no _save_dir

  fs::create_directories(s.path("pred", "dir.jpg"));  // the encoder cannot open it: imwrite returns false
  for (const std::string name : {"dir.jpg", "a.unknown"}) {  // no encoder for it: imwrite throws
    try {
      s.p.save_img({}, gray.clone(), name, "pred");
      FAIL() << "writing " << name << " was reported as done";
    } catch (const error& e) {
      EXPECT_NE(std::string(e.what()).find(s.path("pred", name).string()), std::string::npos) << e.what();
    }
  }
}

}  // namespace
