// Our JPEG reader against cv::imread, byte for byte: real photos, gray, CMYK, progressive, other
// chroma samplings, files cut short, every EXIF orientation, and the DCT scalings against
// IMREAD_REDUCED_COLOR_*; then the scaling "auto" chooses.
#include <cstdio>
#include <cstdlib>
#include <functional>

#include <gtest/gtest.h>
#include <jpeglib.h>
#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>

#include "cls_pred/batch/read_image.h"
#include "cls_pred/decode/decode_scale.h"
#include "cls_pred/decode/jpeg_reader.h"
#include "cls_pred/decode/photo_reader.h"
#include "fixtures/files.h"
#include "fixtures/shared_models.h"
#include "fixtures/test_name.h"

using namespace cls_pred;
namespace fs = std::filesystem;

namespace {

std::string imagenet(const std::string& name) { return fixtures::shared_images("imagenet_sample") + "/" + name; }

/// A JPEG written by libjpeg itself, for what OpenCV's writer cannot make: CMYK, and chroma
/// sampled h x v (1 1 is 4:4:4, 2 1 is 4:2:2).
std::string libjpeg_file(const cv::Mat& bgr, bool cmyk, int h_samp, int v_samp) {
  jpeg_compress_struct c;
  // The error manager has to be in place before jpeg_create_compress, which already reports
  // through it. The standard one ends the process on a fatal error, so a failure here stops the
  // whole test program instead of failing one case.
  jpeg_error_mgr err;
  c.err = jpeg_std_error(&err);
  jpeg_create_compress(&c);
  // With a null buffer and size 0, jpeg_mem_dest allocates the memory itself and may replace it as
  // the picture grows. Both variables hold their final values only after jpeg_finish_compress, and
  // the buffer is the caller's to free.
  unsigned char* out = nullptr;
  unsigned long size = 0;
  jpeg_mem_dest(&c, &out, &size);
  c.image_width = bgr.cols;
  c.image_height = bgr.rows;
  c.input_components = cmyk ? 4 : 3;
  // JCS_EXT_BGR is libjpeg-turbo's extension: it takes the rows of a cv::Mat in their own channel
  // order, so nothing needs swapping.
  c.in_color_space = cmyk ? JCS_CMYK : JCS_EXT_BGR;
  // The defaults depend on in_color_space, so that is set first. They also reset the sampling
  // factors and the quality, so both are changed only afterwards.
  jpeg_set_defaults(&c);
  jpeg_set_quality(&c, 90, TRUE);
  // Component 0 is the luma, and the two chroma components keep their default of 1 x 1. A luma of
  // 2 x 1 therefore leaves the chroma half the width at full height. For CMYK the two sampling
  // arguments are ignored.
  if (!cmyk) {
    c.comp_info[0].h_samp_factor = h_samp;
    c.comp_info[0].v_samp_factor = v_samp;
  }
  jpeg_start_compress(&c, TRUE);
  std::vector<unsigned char> row(bgr.cols * 4);
  // jpeg_write_scanlines advances next_scanline, which is what ends this loop.
  while (c.next_scanline < c.image_height) {
    const unsigned char* p = bgr.ptr<unsigned char>(c.next_scanline);
    JSAMPROW r = row.data();
    if (cmyk) {  // a plain (not inverted) CMYK drawn from the pixels, enough to tell conversions apart
      for (int x = 0; x < bgr.cols; ++x) {
        // For a pixel of blue 10, green 200 and red 30 the four bytes written are 30, 200, 10,
        // 200: red, green, blue and then the largest of the three.
        const int b = p[3 * x], g = p[3 * x + 1], rd = p[3 * x + 2], k = std::max({b, g, rd});
        row[4 * x] = static_cast<unsigned char>(rd), row[4 * x + 1] = static_cast<unsigned char>(g);
        row[4 * x + 2] = static_cast<unsigned char>(b), row[4 * x + 3] = static_cast<unsigned char>(k);
      }
    } else {
      // libjpeg's row type is not const, but the compressor only reads its input rows, so the
      // image is left unchanged.
      r = const_cast<unsigned char*>(p);
    }
    jpeg_write_scanlines(&c, &r, 1);
  }
  jpeg_finish_compress(&c);
  // The copy is taken between finishing, which flushes the last bytes and sets the size, and the
  // free below. jpeg_destroy_compress does not release the memory destination's buffer.
  std::string bytes(reinterpret_cast<char*>(out), size);
  jpeg_destroy_compress(&c);
  std::free(out);
  return bytes;
}

std::string encoded(const cv::Mat& image, std::vector<int> params = {}) {
  std::vector<uchar> out;
  cv::imencode(".jpg", image, out, params);
  return {out.begin(), out.end()};
}

// The rectangle is x, y, width, height. Cropping an image that could not be read throws, so
// callers must run only once the shared photos are known to be there.
cv::Mat photo_crop(const std::string& name, cv::Rect r) { return cv::imread(imagenet(name))(r).clone(); }

/// Byte-for-byte difference as a message; empty when equal.
std::string difference(const cv::Mat& ours, const cv::Mat& theirs) {
  // absdiff throws on images of different size or type, so these are compared first. Two
  // default-constructed images pass this test and return an empty message below: both readers
  // giving up on a file counts as agreement.
  if (ours.size() != theirs.size() || ours.type() != theirs.type())
    return "ours " + std::to_string(ours.cols) + "x" + std::to_string(ours.rows) + " type " + std::to_string(ours.type()) +
           ", imread's " + std::to_string(theirs.cols) + "x" + std::to_string(theirs.rows) + " type " +
           std::to_string(theirs.type());
  if (ours.empty()) return "";
  cv::Mat diff;
  cv::absdiff(ours, theirs, diff);
  // countNonZero takes one channel only, hence the reshape. The count is therefore of channel
  // bytes, not pixels: one pixel that differs in blue, green and red adds 3.
  const int differing = cv::countNonZero(diff.reshape(1));
  return differing ? std::to_string(differing) + " bytes differ" : "";
}

struct jpeg_case {
  std::string name;
  // A function rather than a path, because the list of cases is built when the tests are
  // registered, before a test can find the shared photos missing and skip.
  std::function<std::string(const fs::path& dir)> file;  // writes the file, returns its path
};

std::function<std::string(const fs::path&)> shared(const std::string& name) {
  return [name](const fs::path&) { return imagenet(name); };
}
// `bytes` is called only when the returned function runs, so encoding and the reading of source
// photos wait until the test has passed its skip check.
std::function<std::string(const fs::path&)> written(const std::string& name, std::function<std::string()> bytes) {
  return [name, bytes](const fs::path& dir) {
    const fs::path p = dir / name;
    std::FILE* f = std::fopen(p.c_str(), "wb");
    const std::string b = bytes();
    std::fwrite(b.data(), 1, b.size(), f);
    std::fclose(f);
    return p.string();
  };
}

std::vector<jpeg_case> jpeg_cases() {
  // 37 x 23 is a multiple of 8 in neither direction, so the blocks at the right and bottom edges
  // are only partly filled with picture.
  const auto odd = [] { return photo_crop("n01440764_tench.JPEG", {3, 5, 37, 23}); };
  // Keeps the leading share of the bytes, rounded down: 0.6 of 1001 bytes leaves the first 600.
  const auto cut = [](std::string bytes, double keep) { return bytes.substr(0, std::size_t(bytes.size() * keep)); };
  return {
      {"photo_tench", shared("n01440764_tench.JPEG")},
      {"photo_goldfish", shared("n01443537_goldfish.JPEG")},
      {"photo_gray_airedale", shared("n02096051_Airedale.JPEG")},
      {"mnist_gray", [](const fs::path&) { return fixtures::shared_images("mnist") + "/t10k_00003.jpg"; }},
      {"odd_size", written("odd.jpg", [=] { return encoded(odd()); })},
      {"progressive", written("prog.jpg", [] {
         return encoded(cv::imread(imagenet("n01443537_goldfish.JPEG")), {cv::IMWRITE_JPEG_PROGRESSIVE, 1});
       })},
      {"sampled_444", written("s444.jpg", [=] { return libjpeg_file(cv::imread(imagenet("n01440764_tench.JPEG")), false, 1, 1); })},
      {"sampled_422", written("s422.jpg", [=] { return libjpeg_file(cv::imread(imagenet("n01440764_tench.JPEG")), false, 2, 1); })},
      {"cmyk", written("cmyk.jpg", [=] { return libjpeg_file(cv::imread(imagenet("n01443537_goldfish.JPEG")), true, 1, 1); })},
      {"cut_in_picture_data", written("cut.jpg", [=] { return cut(fixtures::slurp(imagenet("n01440764_tench.JPEG")), 0.6); })},
      {"cut_progressive", written("cutprog.jpg", [=] {
         // A progressive file sends the whole picture in successive scans, so half of it loses
         // refinement and later scans, where a cut baseline file loses its lower rows.
         return cut(encoded(cv::imread(imagenet("n01443537_goldfish.JPEG")), {cv::IMWRITE_JPEG_PROGRESSIVE, 1}), 0.5);
       })},
      {"cut_in_header", written("cuthead.jpg", [=] { return cut(fixtures::slurp(imagenet("n01440764_tench.JPEG")), 0.02); })},
  };
}

// GoogleTest finds this through the argument's namespace and prints the case by name instead of as
// raw bytes.
void PrintTo(const jpeg_case& c, std::ostream* os) { *os << c.name; }

class jpeg_reader_exact : public ::testing::TestWithParam<jpeg_case> {};

TEST_P(jpeg_reader_exact, same_pixels_as_imread) {
  std::string reason;
  if (!fixtures::have_shared(&reason)) GTEST_SKIP() << reason;
  fixtures::temp_dir dir("jpeg_exact");
  const std::string path = GetParam().file(dir.path);
  const cv::Mat theirs = cv::imread(path);
  EXPECT_EQ(difference(read_image(path), theirs), "");
  // The DCT scalings against imread's reduced modes, whose decoder takes the same scale_denom.
  const std::string bytes = fixtures::slurp(path);
  const auto* data = reinterpret_cast<const unsigned char*>(bytes.data());
  // The first pair is spelled out because the list's element type is deduced from it; the other
  // two are bare braces.
  for (const auto& [d, flag] : {std::pair{2, cv::IMREAD_REDUCED_COLOR_2}, {4, cv::IMREAD_REDUCED_COLOR_4},
                                {8, cv::IMREAD_REDUCED_COLOR_8}}) {
    // The callback is given the picture's size and answers with the denominator; here it ignores
    // the size and forces one. `d = d` makes a copy, as C++17 does not let a lambda capture a
    // structured binding directly.
    const jpeg_picture ours = decode_jpeg(data, bytes.size(), [d = d](cv::Size) { return d; });
    EXPECT_EQ(difference(ours.image, cv::imread(path, flag)), "") << "at 1/" << d;
    // A file cut too early may give no picture at all. The comparison above has then already
    // required imread to give none either, and there is no denominator to check.
    if (!ours.image.empty()) {
      EXPECT_EQ(ours.denominator, d);
    }
  }
}

INSTANTIATE_TEST_SUITE_P(files, jpeg_reader_exact, ::testing::ValuesIn(jpeg_cases()),
                         fixtures::by_name);

/// exiftool's exit status, writing Orientation `n` (as a number) into `file`.
int set_orientation(const fs::path& file, int n) {
  // -n makes exiftool take the value as a number instead of a description, and -overwrite_original
  // keeps it from leaving a backup copy in the folder. The quotes keep a path with spaces in one
  // piece.
  const std::string cmd = "exiftool -q -q -overwrite_original -n -Orientation=" + std::to_string(n) + " '" +
                          file.string() + "' >/dev/null 2>&1";
  return std::system(cmd.c_str());
}

bool have_exiftool() { return std::system("exiftool -ver >/dev/null 2>&1") == 0; }

class jpeg_orientation : public ::testing::TestWithParam<int> {};

TEST_P(jpeg_orientation, upright_as_imread) {
  std::string reason;
  if (!fixtures::have_shared(&reason)) GTEST_SKIP() << reason;
  if (!have_exiftool()) GTEST_SKIP() << "exiftool is not installed (libimage-exiftool-perl, in scripts/install-deps)";
  fixtures::temp_dir dir("jpeg_orientation");
  const int n = GetParam();
  const cv::Mat stored = photo_crop("n01443537_goldfish.JPEG", {20, 10, 160, 90});  // not square, not symmetric
  const fs::path file = dir.write("o.jpg", encoded(stored));
  // Without the tag the comparisons below would pass on an unturned picture, so a failed write
  // ends the test here.
  ASSERT_EQ(set_orientation(file, n), 0);
  const cv::Mat ours = read_image(file.string());
  EXPECT_EQ(difference(ours, cv::imread(file.string())), "");
  // Orientations 5 to 8 include a quarter turn, so the stored 160 x 90 comes out as 90 x 160; 1 to
  // 4 only mirror or turn by half and keep the sides.
  EXPECT_EQ(ours.size(), n >= 5 ? cv::Size(90, 160) : cv::Size(160, 90));
  // Scaled too: the orientation comes from the same block.
  const std::string bytes = fixtures::slurp(file);
  const jpeg_picture half = decode_jpeg(reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size(),
                                        [](cv::Size) { return 2; });
  EXPECT_EQ(difference(half.image, cv::imread(file.string(), cv::IMREAD_REDUCED_COLOR_2)), "");
}

// Range leaves out its end, so this runs 1 to 8, the values EXIF defines.
INSTANTIATE_TEST_SUITE_P(exif, jpeg_orientation, ::testing::Range(1, 9),
                         [](const ::testing::TestParamInfo<int>& info) { return "orientation_" + std::to_string(info.param); });

TEST(jpeg_orientation_sideways, photo_stored_sideways_reads_upright) {
  std::string reason;
  if (!fixtures::have_shared(&reason)) GTEST_SKIP() << reason;
  if (!have_exiftool()) GTEST_SKIP() << "exiftool is not installed (libimage-exiftool-perl, in scripts/install-deps)";
  fixtures::temp_dir dir("jpeg_sideways");
  const cv::Mat upright = cv::imread(imagenet("n01440764_tench.JPEG"));
  // A camera held upright stores the picture turned left and says "rotate 90 clockwise" (6).
  cv::Mat sideways;
  cv::rotate(upright, sideways, cv::ROTATE_90_COUNTERCLOCKWISE);
  const fs::path file = dir.write("sideways.jpg", encoded(sideways, {cv::IMWRITE_JPEG_QUALITY, 95}));
  ASSERT_EQ(set_orientation(file, 6), 0);
  const cv::Mat ours = read_image(file.string());
  // Must hold before the absdiff below, which throws on different sizes. A picture left unturned
  // would already fail here if the photo is not square.
  ASSERT_EQ(ours.size(), upright.size());
  EXPECT_EQ(difference(ours, cv::imread(file.string())), "");
  cv::Mat diff;
  cv::absdiff(ours, upright, diff);
  // cv::mean gives one mean per channel and [0] is blue, so the limit is an average difference
  // below 3 of 255 in blue. Unlike the comparison with imread, this one does not depend on how
  // imread treats the orientation.
  EXPECT_LT(cv::mean(diff)[0], 3.0) << "not the upright photo (only JPEG's own loss may differ)";
}

TEST(photo_reader, other_formats_and_unreadable_files_as_imread) {
  fixtures::temp_dir dir("photo_other");
  const cv::Mat image(20, 30, CV_8UC3, cv::Scalar(10, 200, 30));
  cv::imwrite((dir.path / "a.png").string(), image);
  // PNG is lossless, so the result can be compared with the source image itself.
  EXPECT_EQ(difference(read_image((dir.path / "a.png").string()), image), "");
  EXPECT_TRUE(read_image((dir.path / "missing.jpg").string()).empty());
  EXPECT_TRUE(read_image(dir.path.string()).empty());
  EXPECT_TRUE(read_image(dir.write("text.jpg", "not an image").string()).empty());
  // These three bytes begin like a JPEG and then stop, so a check of the signature alone would
  // accept the file. An empty image is expected, not an exception.
  EXPECT_TRUE(read_image(dir.write("soi.jpg", "\xff\xd8\xff").string()).empty());
}

// What decode_scale "auto" decodes at, and why.
struct scale_case {
  std::string name;
  cv::Size photo;
  sampling_geometry g;
  int denominator;
};

void PrintTo(const scale_case& c, std::ostream* os) { *os << c.name; }

// Starts from the default geometry, and `more` changes only what a case is about. An empty
// std::function throws when called, hence the test before it.
sampling_geometry net(int data_size, std::function<void(sampling_geometry&)> more = {}) {
  sampling_geometry g;
  g.data_size = data_size;
  if (more) more(g);
  return g;
}

class auto_scale : public ::testing::TestWithParam<scale_case> {};

TEST_P(auto_scale, denominator) {
  const scale_case& c = GetParam();
  EXPECT_EQ(auto_denominator(c.photo, c.g), c.denominator);
}

// The expected values fit one rule: the largest of 1, 2, 4 and 8 that still leaves twice the
// pixels sampled. 908 / 2 = 454 is exactly 2 x 227 and gives 2, while 906 / 2 = 453 falls short
// and gives 1. With splits_kernel 2 of 3 a piece is 2688 wide: 2688 / 4 = 672 is enough, 2688 / 8
// = 336 is not. A resize to width 256 needs 512, and 4032 / 8 = 504 just misses it, so 4.
INSTANTIATE_TEST_SUITE_P(
    geometry, auto_scale,
    ::testing::Values(
        // 3024 / 4 = 756 >= 2 x 227; 3024 / 8 = 378 is not.
        scale_case{"phone_photo_whole", {4032, 3024}, net(227), 4},
        scale_case{"phone_photo_small_net", {4032, 3024}, net(32), 8},
        scale_case{"small_photo", {500, 375}, net(227), 1},
        scale_case{"exactly_twice_at_half", {908, 908}, net(227), 2},
        scale_case{"just_under_twice_at_half", {906, 906}, net(227), 1},
        // Three strips of 1344 x 3024 each taken to 227: the width needs 3 x 227 of the photo.
        scale_case{"split_in_three", {4032, 3024}, net(227, [](auto& g) { g.splits_num = 3; }), 2},
        scale_case{"split_kernel_two", {4032, 3024}, net(227, [](auto& g) { g.splits_num = 3, g.splits_kernel = 2; }), 4},
        // A centre square of 20 % of the shorter side (605 px) to 227.
        scale_case{"centre_crop_percent", {4032, 3024}, net(227, [](auto& g) { g.crop_type = "center", g.crop_r = 20; }), 1},
        scale_case{"centre_crop_half", {4032, 3024}, net(100, [](auto& g) { g.crop_type = "center", g.crop_r = 50; }), 4},
        // A resize to a target: only the resize samples the photo.
        scale_case{"resize_to_width", {4032, 3024}, net(227, [](auto& g) { g.resize_w = 256; }), 4},
        scale_case{"resize_to_both", {4032, 3024}, net(227, [](auto& g) { g.resize_w = 1000, g.resize_h = 700; }), 2},
        scale_case{"resize_growing", {400, 300}, net(32, [](auto& g) { g.resize_w = 800; }), 1},
        scale_case{"resize_scale_then_whole", {4032, 3024}, net(227, [](auto& g) { g.resize_scale = 0.5; }), 4},
        // Pieces placed in the full photo's pixels: a smaller decode would move them.
        scale_case{"rect_crop", {4032, 3024}, net(227, [](auto& g) { g.crop_type = "rect", g.crop_w = g.crop_h = 500; }), 1},
        scale_case{"sized_centre_crop", {4032, 3024}, net(227, [](auto& g) { g.crop_type = "center", g.crop_w = g.crop_h = 500; }), 1},
        scale_case{"split_pad", {4032, 3024}, net(227, [](auto& g) { g.splits_num = 2, g.splits_pad = 10; }), 1},
        // The same crops after a resize target: in the resized image, which auto keeps.
        scale_case{"rect_crop_after_resize", {4032, 3024},
                   net(227, [](auto& g) { g.resize_w = 800, g.crop_type = "rect", g.crop_w = g.crop_h = 500; }), 2}),
    fixtures::by_name);

TEST(auto_scale_read, reads_a_large_jpeg_smaller_and_others_whole) {
  std::string reason;
  if (!fixtures::have_shared(&reason)) GTEST_SKIP() << reason;
  fixtures::temp_dir dir("auto_read");
  cv::Mat big;
  // For a side of 227 the shorter side has to stay at 454 or more: 1500 / 2 = 750 does, 1500 / 4 =
  // 375 does not, which is where the 2 expected below comes from.
  cv::resize(cv::imread(imagenet("n01440764_tench.JPEG")), big, {2000, 1500});
  const fs::path jpg = dir.write("big.jpg", encoded(big));
  cv::imwrite((dir.path / "big.png").string(), big);
  photo_reading r;
  r.scale = decode_scale::automatic;
  r.geometry.data_size = 227;
  const file_outcome a = read_image_file(jpg.string(), r);
  EXPECT_TRUE(a.jpeg);
  EXPECT_EQ(a.denominator, 2);
  EXPECT_EQ(a.im_inp.size(), cv::Size(1000, 750));
  EXPECT_EQ(difference(a.im_inp, cv::imread(jpg.string(), cv::IMREAD_REDUCED_COLOR_2)), "");
  // The same pixels and settings in a PNG: automatic scaling applies to JPEG only, so it comes
  // back at 2000 x 1500.
  const file_outcome png = read_image_file((dir.path / "big.png").string(), r);
  EXPECT_FALSE(png.jpeg);
  EXPECT_EQ(png.im_inp.size(), big.size());
  // Default settings decode the large JPEG whole, so the smaller decode happens only on request.
  const file_outcome full = read_image_file(jpg.string(), photo_reading{});
  EXPECT_EQ(full.denominator, 1);
  EXPECT_EQ(difference(full.im_inp, cv::imread(jpg.string())), "");
  // Same network with the scale set to full: the suggestion is expected where auto would have
  // decoded smaller. At 800 x 600 it would not, as 600 / 2 = 300 is under 454.
  EXPECT_TRUE(suggests_auto_scale(full.im_inp.size(), photo_reading{decode_scale::full, r.geometry}));
  EXPECT_FALSE(suggests_auto_scale({800, 600}, photo_reading{decode_scale::full, r.geometry}));
}

}  // namespace

namespace {

TEST(jpeg_reader_every_photo, imagenet_sample_as_imread) {
  std::string reason;
  if (!fixtures::have_shared(&reason)) GTEST_SKIP() << reason;
  int checked = 0;
  for (const auto& [name, label] : fixtures::shared_labels("imagenet_sample")) {
    const std::string path = imagenet(name);
    EXPECT_EQ(difference(read_image(path), cv::imread(path)), "") << name;
    ++checked;
  }
  // Guards the loop itself: with an empty or shortened label list it would pass having compared
  // little or nothing.
  EXPECT_EQ(checked, 1000);
}

}  // namespace
