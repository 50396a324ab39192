// Image files users did not make: each either fails as an unusable image ("incorrect image!",
// then "Failed!" naming it, and the run goes on) or is predicted; never a crash or a stopped run.
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <functional>
#include <regex>

#include <gtest/gtest.h>
#include <opencv2/imgcodecs.hpp>

#include "cls_pred/cls_pred.h"
#include "fixtures/capture.h"
#include "fixtures/files.h"
#include "fixtures/tool_process.h"

using namespace cls_pred;
namespace fs = std::filesystem;
using fixtures::lines_of;
using fixtures::slurp;

namespace {

std::string jpeg_of(const cv::Mat& image) {
  std::vector<uchar> out;
  cv::imencode(".jpg", image, out);
  return {out.begin(), out.end()};
}

const cv::Mat colour(24, 32, CV_8UC3, cv::Scalar(200, 40, 40));

/// A genuine baseline JPEG of `w` x `h` gray pixels of value 128, written without holding the
/// image: at that value every 8 x 8 block codes as DC difference 0 ("00") and end of block
/// ("1010") in the standard tables, so the entropy data is one 3-byte pattern per 4 blocks.
std::string flat_gray_jpeg(int w, int h) {
  const std::string seed = jpeg_of(cv::Mat(8, 8, CV_8UC1, cv::Scalar(128)));
  const std::size_t sof = seed.find("\xff\xc0"), sos = seed.find("\xff\xda");
  std::string head = seed.substr(0, sos + 2 + ((unsigned char)seed[sos + 2] << 8 | (unsigned char)seed[sos + 3]));
  head[sof + 5] = char(h >> 8), head[sof + 6] = char(h & 255), head[sof + 7] = char(w >> 8), head[sof + 8] = char(w & 255);
  const std::size_t blocks = std::size_t((w + 7) / 8) * std::size_t((h + 7) / 8);
  std::string data;
  data.reserve(blocks * 6 / 8 + 2);
  unsigned acc = 0;
  int bits = 0;
  const auto put = [&](unsigned code, int n) {
    acc = (acc << n) | code;
    for (bits += n; bits >= 8; bits -= 8) {
      data += char((acc >> (bits - 8)) & 255);
      if (data.back() == '\xff') data += '\0';  // byte stuffing
    }
  };
  for (std::size_t b = 0; b < blocks; ++b) put(0b001010, 6);
  if (bits) put((1u << (8 - bits)) - 1, 8 - bits);  // pad with ones
  return head + data + "\xff\xd9";
}

struct image_case {
  std::string name;
  std::function<void(const fs::path&)> make;  // writes the file (or directory) at this path
  bool predicted;
};

/// The tiny model run over a folder through the library, the log captured.
struct folder_run {
  fixtures::scratch_dir dir{"bad_images"};
  fixtures::tiny_model model = fixtures::tiny_model::write(dir.path / "model");
  fs::path img_dir = dir.path / "imgs", save_dir = dir.path / "out" / "imgs";
  fixtures::host_guard g;

  folder_run() { fs::create_directories(img_dir); }
  std::shared_ptr<::cls_pred::cls_pred> predictor(std::vector<std::string> extra = {}) const {
    std::vector<std::string> a = {"--def", model.prototxt, "--net", model.caffemodel, "--data_size", "8",
                                  "--force_cpu", "1", "--img_dir", img_dir.string(), "--pred_dir",
                                  (dir.path / "out").string(), "--save_img", "True"};
    a.insert(a.end(), extra.begin(), extra.end());
    return ::cls_pred::cls_pred::make(fixtures::config({"a", "b"}, {{"a", 0.0}, {"b", 0.0}}), a);
  }
  std::string errors() const {
    std::string all;
    for (const auto& l : g.host->texts(log_level::error)) all += l + "\n";
    return all;
  }
};

TEST(bad_images, each_fails_as_unusable_or_is_predicted_and_the_run_goes_on) {
  folder_run r;
  const std::string good = jpeg_of(colour);
  cv::Mat noise(240, 320, CV_8UC3);
  cv::randu(noise, 0, 256);
  const std::string big = jpeg_of(noise);
  std::vector<uchar> png;
  cv::imencode(".png", colour, png);
  const auto bytes = [](std::string b) { return [b](const fs::path& p) { std::ofstream(p, std::ios::binary) << b; }; };
  const std::vector<image_case> cases = {
      {"a_good.jpg", bytes(good), true},
      {"empty.jpg", bytes(""), false},
      {"header_cut.jpg", bytes(good.substr(0, 100)), false},
      // OpenCV decodes a JPEG cut inside its entropy data, the missing part filled in: an image.
      {"data_cut.jpg", bytes(big.substr(0, big.size() / 2)), true},
      {"text.jpg", bytes("this is not a picture\n"), false},
      {"png_named.jpg", bytes(std::string(png.begin(), png.end())), true},  // read by content
      {"dir.jpg", [](const fs::path& p) { fs::create_directory(p); }, false},
      {"gray.jpg", bytes(jpeg_of(cv::Mat(24, 32, CV_8UC1, cv::Scalar(90)))), true},
      {"tiny.jpg", bytes(jpeg_of(cv::Mat(1, 1, CV_8UC3, cv::Scalar(1, 2, 3)))), true},
      {"UPPER.JPG", bytes(good), true},
      {"dangling.jpg", [](const fs::path& p) { fs::create_symlink("nowhere.jpg", p); }, false},
  };
  for (const auto& c : cases) c.make(r.img_dir / c.name);
  auto p = r.predictor();
  ASSERT_NO_THROW(p->pred_file()) << r.errors();

  const std::string detail = slurp(r.save_dir / "detail.csv"), errors = r.errors();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const bool has_row = detail.find("\n" + c.name + " ") != std::string::npos;
    const bool failed = errors.find(c.name) != std::string::npos && errors.find("Failed!") != std::string::npos;
    EXPECT_EQ(has_row, c.predicted) << detail;
    EXPECT_EQ(failed, !c.predicted) << errors;
  }
  int unusable = 0;
  for (const auto& c : cases) unusable += !c.predicted;
  int incorrect = 0;
  for (const auto& l : r.g.host->texts(log_level::error)) incorrect += l == "incorrect image!";
  EXPECT_EQ(incorrect, unusable);
  EXPECT_NE(slurp(r.save_dir / "summary.txt").find("Time Avg"), std::string::npos);  // the run finished
}

TEST(bad_images, cmyk_jpeg_is_read_as_colour_and_predicted) {
  folder_run r;
  const fs::path rgb = r.dir.write("rgb.jpg", jpeg_of(colour)), cmyk = r.img_dir / "cmyk.jpg";
  const std::string convert = "/usr/bin/convert";
  if (::access(convert.c_str(), X_OK) != 0) GTEST_SKIP() << "ImageMagick's convert is not installed";
  ASSERT_EQ(std::system((convert + " '" + rgb.string() + "' -colorspace CMYK '" + cmyk.string() + "'").c_str()), 0);
  ASSERT_NE(slurp(cmyk).find("Adobe"), std::string::npos) << "not a CMYK (Adobe) JPEG";
  auto p = r.predictor();
  p->pred_file();
  const auto detail = lines_of(slurp(r.save_dir / "detail.csv"));
  ASSERT_EQ(detail.size(), 2u) << r.errors();
  // Blue-heavy in BGR, so class "a" (the blue channel) wins as it does for the original.
  EXPECT_EQ(detail[1].substr(0, 15), "cmyk.jpg Found ");
  const cv::Mat read = cv::imread(cmyk.string());
  ASSERT_EQ(read.channels(), 3);
  EXPECT_LT(cv::norm(cv::mean(read) - cv::mean(colour)), 12.0) << cv::mean(read);
}

TEST(bad_images, flat_gray_jpeg_generator_writes_a_real_jpeg) {
  for (const auto& [w, h] : std::vector<std::pair<int, int>>{{800, 600}, {8, 8}, {24, 8}, {40, 8}, {16, 16}}) {
    const std::string bytes = flat_gray_jpeg(w, h);
    const cv::Mat m = cv::imdecode(std::vector<uchar>(bytes.begin(), bytes.end()), cv::IMREAD_GRAYSCALE);
    ASSERT_EQ(m.size(), cv::Size(w, h));
    double lo = 0, hi = 0;
    cv::minMaxLoc(m, &lo, &hi);
    EXPECT_EQ(lo, 128);
    EXPECT_EQ(hi, 128);
  }
}

TEST(bad_images, a_20000_square_jpeg_over_the_pixel_limit_is_unusable_and_the_run_goes_on) {
  fixtures::scratch_dir dir("huge");
  const auto model = fixtures::tiny_model::write(dir.path / "model");
  dir.write("imgs/huge.jpg", flat_gray_jpeg(20000, 20000));  // 4.7 MB on disk, 400 M pixels decoded
  dir.write("imgs/small.jpg", jpeg_of(colour));
  const auto r = fixtures::run_tool({"--model_config", model.config, "--img_dir", (dir.path / "imgs").string(),
                                     "--pred_dir", (dir.path / "out").string()},
                                    dir.path, {{"OPENCV_IO_MAX_IMAGE_PIXELS", "100000000"}});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_NE(r.err.find("incorrect image!"), std::string::npos) << r.err;
  EXPECT_NE(r.err.find("huge.jpg"), std::string::npos) << r.err;
  EXPECT_NE(r.err.find("Failed!"), std::string::npos) << r.err;
  EXPECT_NE(r.out.find("2 images in"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("1 failed"), std::string::npos) << r.out;
  const auto detail = lines_of(slurp(dir.path / "out" / "imgs" / "detail.csv"));
  ASSERT_EQ(detail.size(), 2u);
  EXPECT_EQ(detail[1].substr(0, 10), "small.jpg ");
}

TEST(bad_images, unreadable_file_fails_by_itself) {
  fixtures::scratch_dir dir("unreadable");
  const auto model = fixtures::tiny_model::write(dir.path / "model");
  const fs::path secret = dir.write("imgs/secret.jpg", jpeg_of(colour));
  dir.write("imgs/open.jpg", jpeg_of(colour));
  fs::permissions(secret, fs::perms::none);
  // As root only another user meets the permission; the tool then runs as nobody.
  if (const std::string why = fixtures::another_user_unavailable(dir.path); !why.empty()) GTEST_SKIP() << why;
  const auto r = fixtures::run_tool({"--model_config", model.config, "--img_dir", (dir.path / "imgs").string(),
                                     "--pred_dir", (dir.path / "out").string()},
                                    dir.path, {}, true);
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_NE(r.err.find("secret.jpg"), std::string::npos) << r.err;
  EXPECT_NE(r.err.find("Failed!"), std::string::npos) << r.err;
  const auto detail = lines_of(slurp(dir.path / "out" / "imgs" / "detail.csv"));
  ASSERT_EQ(detail.size(), 2u);
  EXPECT_EQ(detail[1].substr(0, 9), "open.jpg ");
}

TEST(bad_images, smaller_than_the_crop_or_split_geometry_stops_the_run_naming_the_fault) {
  const struct {
    std::vector<std::string> options;
    std::string fault;
  } cases[] = {
      {{"--crop_type", "center", "--crop_w", "100", "--crop_h", "100"}, "does not fit in the 32x24 image"},
      {{"--crop_type", "rect", "--crop_x", "30", "--crop_y", "0", "--crop_w", "8", "--crop_h", "8"}, "does not lie in"},
      {{"--splits_num", "40"}, "splits_num 40 is not valid"},
  };
  for (const auto& c : cases)
    for (const std::int64_t jobs : {1, 2}) {  // the sequential run and the parallel one
      SCOPED_TRACE(c.fault + " with jobs " + std::to_string(jobs));
      folder_run r;
      std::ofstream(r.img_dir / "big.jpg", std::ios::binary) << jpeg_of(cv::Mat(240, 320, CV_8UC3, cv::Scalar(9, 9, 9)));
      std::ofstream(r.img_dir / "small.jpg", std::ios::binary) << jpeg_of(colour);
      auto p = r.predictor(c.options);
      p->set_arg("jobs", jobs);
      try {
        p->pred_file();
        ADD_FAILURE() << "no error";
      } catch (const error& e) {
        EXPECT_NE(std::string(e.what()).find(c.fault), std::string::npos) << e.what();
      }
      // The error's own text does not name the image; the line before it does.
      const auto errors = r.g.host->texts(log_level::error);
      ASSERT_FALSE(errors.empty());
      EXPECT_TRUE(std::regex_match(errors.back(), std::regex("the run ended at [12]/2 small[.]jpg"))) << errors.back();
      // The reports are closed with the rows before the failing image: nothing half-written.
      const auto detail = lines_of(slurp(r.save_dir / "detail.csv"));
      EXPECT_LE(detail.size(), 2u);
      if (detail.size() == 2u) {
        EXPECT_EQ(detail[1].substr(0, 8), "big.jpg ");
      }
      EXPECT_EQ(slurp(r.save_dir / "summary.txt"), "");
    }
}

}  // namespace
