// HEIC and AVIF photos: made from real photos with heif-enc, classified as their JPEG is; a file
// turned by its irot/imir transforms read upright; broken ones failed rows naming the file.
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <map>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <libheif/heif.h>
#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>

#include "cls_pred/batch/read_image.h"
#include "cls_pred/common/csv.h"
#include "cls_pred/decode/heif_reader.h"
#include "fixtures/files.h"
#include "fixtures/shared_models.h"
#include "fixtures/test_name.h"
#include "fixtures/tool_process.h"

namespace fs = std::filesystem;
using fixtures::slurp;
using testing::HasSubstr;

namespace {

// Makes HEIC and AVIF photos out of JPEGs and checks what cls_pred::read_image and the
// command-line tool make of them. One test encodes with the heif-enc program and compares pixels
// and top class with the JPEG's; another stores pre-turned pixels plus an orientation through
// libheif and expects the upright picture back; the last damages encoded bytes and expects the run
// to carry on past them. Missing shared files or a failed encode skip a test instead of failing
// it, the reason travelling up through `why`.
std::string imagenet(const std::string& name) { return fixtures::shared_images("imagenet_sample") + "/" + name; }

/// heif-enc's HEIC (or AVIF) of `jpeg` at `out`; the reason in `why` when it cannot make one.
bool heif_enc(const fs::path& jpeg, const fs::path& out, bool avif, std::string* why) {
  // The log lands beside `out`, so a caller that encodes into a folder of photos has to remove it
  // afterwards. On failure it stays and its text is quoted in `why`.
  const fs::path log = out.string() + ".log";
  // Single quotes keep a path with spaces in one piece in the shell, and 2>&1 after the file
  // redirect puts both output streams in the log.
  const std::string cmd = std::string("heif-enc -q 90 ") + (avif ? "-A " : "") + "'" + jpeg.string() + "' -o '" +
                          out.string() + "' >'" + log.string() + "' 2>&1";
  // An exit status of 0 is not enough: the file must be there too.
  if (std::system(cmd.c_str()) == 0 && fs::exists(out)) return true;
  *why = "heif-enc (libheif-examples) could not write " + std::string(avif ? "AVIF" : "HEIC") +
         " here (an encoder missing?): " + slurp(log);
  return false;
}

/// A HEIC (HEVC) or AVIF (AV1) of `bgr` through libheif's own encoder, its display orientation
/// given as irot/imir boxes (what heif-enc cannot set).
bool encode_oriented(const cv::Mat& bgr, bool avif, int orientation, const fs::path& out, std::string* why) {
  heif_context* ctx = heif_context_alloc();
  heif_encoder* enc = nullptr;
  // heif_error_Ok is 0, so a nonzero code means no usable encoder. At that point only the context
  // has to be freed.
  if (heif_context_get_encoder_for_format(ctx, avif ? heif_compression_AV1 : heif_compression_HEVC, &enc).code) {
    heif_context_free(ctx);
    *why = "libheif has no encoder for this format here";
    return false;
  }
  heif_encoder_set_lossy_quality(enc, 92);
  heif_image* img = nullptr;
  heif_image_create(bgr.cols, bgr.rows, heif_colorspace_RGB, heif_chroma_interleaved_RGB, &img);
  heif_image_add_plane(img, heif_channel_interleaved, bgr.cols, bgr.rows, 8);
  // libheif may pad each row, so the real row length in bytes has to come from the library, not
  // from cols * 3.
  int stride = 0;
  uint8_t* plane = heif_image_get_plane(img, heif_channel_interleaved, &stride);
  // This Mat is only a header over libheif's plane. Its size and type already match what cvtColor
  // produces, so the conversion writes straight into the image to be encoded and no new buffer is
  // allocated.
  cv::Mat rgb(bgr.rows, bgr.cols, CV_8UC3, plane, static_cast<std::size_t>(stride));
  cv::cvtColor(bgr, rgb, cv::COLOR_BGR2RGB);
  heif_encoding_options* options = heif_encoding_options_alloc();
  // heif_orientation uses the EXIF numbers, so the cast needs no table: 6 is a quarter turn
  // clockwise on display.
  options->image_orientation = static_cast<heif_orientation>(orientation);
  // The file is written only if encoding succeeded. The result is kept in `ok` so that both
  // outcomes pass through the releases below.
  const bool ok = heif_context_encode_image(ctx, img, enc, options, nullptr).code == heif_error_Ok &&
                  heif_context_write_to_file(ctx, out.c_str()).code == heif_error_Ok;
  heif_encoding_options_free(options);
  heif_image_release(img);
  heif_encoder_release(enc);
  heif_context_free(ctx);
  if (!ok) *why = "libheif could not encode the test photo";
  return ok;
}

/// encode_oriented in a child process: x265 keeps allocations for the life of the process, which
/// the sanitizer build's leak check would count against the test.
bool write_oriented(const cv::Mat& bgr, bool avif, int orientation, const fs::path& out, std::string* why) {
  const pid_t pid = ::fork();
  if (pid == 0) {
    // The child works on its own copy of memory, so a reason set here cannot reach the parent's
    // `why`; it goes to stderr and only the exit status crosses over.
    std::string reason;
    const bool ok = encode_oriented(bgr, avif, orientation, out, &reason);
    if (!ok) std::fprintf(stderr, "%s\n", reason.c_str());
    // _Exit ends the child without static destructors or exit handlers, so neither the leak check
    // nor the rest of the test program runs a second time there.
    std::_Exit(ok ? 0 : 1);
  }
  int status = 0;
  // A failed fork has to be caught first, since waitpid(-1) would wait for any child. WIFEXITED is
  // false for a child killed by a signal, so a crashing encoder also counts as a failed encode.
  if (pid < 0 || ::waitpid(pid, &status, 0) != pid || !WIFEXITED(status) || WEXITSTATUS(status) != 0) {
    *why = "libheif could not encode the test photo here (no encoder for the format?)";
    return false;
  }
  return true;
}

// Mean absolute difference in grey levels, averaged over three channels: channel means of 3, 6 and
// 9 give 6, which a limit of "below 6.0" just refuses. Images of another size or type, an empty
// one included, get 1e9 so that they fail that limit instead of making absdiff throw.
double mean_difference(const cv::Mat& a, const cv::Mat& b) {
  if (a.size() != b.size() || a.type() != b.type()) return 1e9;
  cv::Mat d;
  cv::absdiff(a, b, d);
  const cv::Scalar m = cv::mean(d);
  return (m[0] + m[1] + m[2]) / 3;
}

/// The ImageNet SqueezeNet's configuration (as examples/squeezenet_v1_0.json) with absolute paths.
std::string squeezenet_config(const fs::path& dir) {
  const std::string m = CLS_PRED_SHARED_DIR "/models/squeezenet_v1_0/";
  const fs::path p = dir / "squeezenet.json";
  // The stream is a temporary, closed at the end of this statement, so the file is complete when
  // its path is returned.
  std::ofstream(p) << R"({"labels": ")" << m << R"(labels.txt", "thresholds": {}, "default_threshold": 0.0,
    "args": {"--def": ")" << m << R"(provenance/deploy_original.prototxt", "--net": ")" << m
                   << R"(squeezenet_v1_0.caffemodel", "--data_size": 227, "--force_cpu": 1},
    "input": {"mean_values": [104, 117, 123], "output_blob": "pool_final", "output_softmax": true}})";
  return p.string();
}

const std::vector<std::string> photos = {"n01440764_tench.JPEG", "n01530575_brambling.JPEG", "n02096051_Airedale.JPEG",
                                         "n03417042_garbage_truck.JPEG"};

TEST(heif_photos, heic_and_avif_are_classified_as_their_jpeg_on_squeezenet) {
  std::string why;
  if (!fixtures::have_shared(&why)) GTEST_SKIP() << why;
  fixtures::scratch_dir dir("heif_top1");
  const fs::path imgs = dir.path / "photos";
  fs::create_directories(imgs);
  for (const auto& name : photos) {
    const std::string stem = fs::path(name).stem().string();
    // The copy is renamed from .JPEG to .jpg because the run below lists jpg, heic and avif, and
    // the three files of a photo then share one stem.
    fs::copy_file(imagenet(name), imgs / (stem + ".jpg"));
    for (const bool avif : {false, true}) {
      const fs::path out = imgs / (stem + (avif ? ".avif" : ".heic"));
      if (!heif_enc(imgs / (stem + ".jpg"), out, avif, &why)) GTEST_SKIP() << why;
      fs::remove(out.string() + ".log");
      // The same picture, up to the codecs' loss.
      EXPECT_LT(mean_difference(cls_pred::read_image(out.string()), cv::imread(imagenet(name))), 6.0) << out;
    }
  }
  const auto r = fixtures::run_tool({"--model_config", squeezenet_config(dir.path), "--img_dir",
                                     imgs.string(), "--pred_dir", (dir.path / "out").string(), "--ext", "jpg,heic,avif"},
                                    dir.path);
  ASSERT_EQ(r.status, 0) << r.err;
  std::map<std::string, std::string> top1;
  for (const auto& row : cls_pred::read_csv((dir.path / "out" / "photos" / "results.csv").string()))
    if (row.size() > 5 && row[0] != "name") top1[row[0]] = row[5];
  // Four photos in three formats make 12 rows. Checking this first matters because operator[]
  // below would quietly add an empty entry for a missing name.
  ASSERT_EQ(top1.size(), photos.size() * 3) << r.err;
  for (const auto& name : photos) {
    const std::string stem = fs::path(name).stem().string();
    // Without this, three empty classes would compare equal and pass.
    EXPECT_FALSE(top1[stem + ".jpg"].empty());
    EXPECT_EQ(top1[stem + ".heic"], top1[stem + ".jpg"]) << stem;
    EXPECT_EQ(top1[stem + ".avif"], top1[stem + ".jpg"]) << stem;
  }
}

struct turned_case {
  std::string name;
  bool avif;
  int orientation;  // EXIF's numbering, which libheif turns into irot/imir
};

// GoogleTest finds this by argument lookup and prints the case's name in messages instead of its
// raw bytes.
void PrintTo(const turned_case& c, std::ostream* os) { *os << c.name; }

class heif_turned : public ::testing::TestWithParam<turned_case> {};

TEST_P(heif_turned, read_upright) {
  std::string why;
  if (!fixtures::have_shared(&why)) GTEST_SKIP() << why;
  fixtures::temp_dir dir("heif_turned");
  const turned_case& c = GetParam();
  // The sides differ, so a quarter turn that was not applied shows up as a wrong size: 320 x 240
  // upright is stored as 240 x 320.
  const cv::Mat upright = cv::imread(imagenet("n01440764_tench.JPEG"))(cv::Rect(0, 0, 320, 240)).clone();
  // What a camera stores so that the transform shows `upright`.
  cv::Mat stored;
  // The stored pixels carry the inverse of the display transform. Orientation 6 turns clockwise on
  // display, so they are turned counterclockwise here; a half turn and a mirror are their own
  // inverses.
  if (c.orientation == 6) cv::rotate(upright, stored, cv::ROTATE_90_COUNTERCLOCKWISE);
  else if (c.orientation == 8) cv::rotate(upright, stored, cv::ROTATE_90_CLOCKWISE);
  else if (c.orientation == 3) cv::rotate(upright, stored, cv::ROTATE_180);
  else if (c.orientation == 2) cv::flip(upright, stored, 1);
  else stored = upright;
  const fs::path file = dir.path / (c.avif ? "t.avif" : "t.heic");
  if (!write_oriented(stored, c.avif, c.orientation, file, &why)) GTEST_SKIP() << why;
  const cv::Mat read = cls_pred::read_image(file.string());
  ASSERT_EQ(read.size(), upright.size());
  EXPECT_LT(mean_difference(read, upright), 6.0);
}

INSTANTIATE_TEST_SUITE_P(transforms, heif_turned,
                         ::testing::Values(turned_case{"heic_rotated_90_clockwise", false, 6},
                                           turned_case{"heic_rotated_270_clockwise", false, 8},
                                           turned_case{"heic_rotated_180", false, 3},
                                           turned_case{"heic_mirrored", false, 2},
                                           turned_case{"avif_rotated_90_clockwise", true, 6},
                                           turned_case{"avif_mirrored", true, 2}),
                         fixtures::by_name);

TEST(heif_photos, broken_files_are_failed_rows_naming_them) {
  std::string why;
  if (!fixtures::have_shared(&why)) GTEST_SKIP() << why;
  fixtures::scratch_dir dir("heif_broken");
  const auto model = fixtures::tiny_model::write(dir.path / "model");
  const fs::path imgs = dir.path / "photos";
  fs::create_directories(imgs);
  // Encoding happens outside `photos`, so the intact files and their logs are not among the images
  // of the run.
  fs::copy_file(imagenet("n01440764_tench.JPEG"), dir.path / "t.jpg");
  for (const bool avif : {false, true})
    if (!heif_enc(dir.path / "t.jpg", dir.path / (avif ? "t.avif" : "t.heic"), avif, &why)) GTEST_SKIP() << why;
  const std::string heic = slurp(dir.path / "t.heic"), avif = slurp(dir.path / "t.avif");
  std::string junk = heic.substr(0, 32) + std::string(2000, '\x5a');  // the file type box, then nonsense
  const std::map<std::string, std::string> broken = {
      {"cut.heic", heic.substr(0, heic.size() / 2)},
      {"cut.avif", avif.substr(0, avif.size() / 3)},
      {"junk.heic", junk},
      {"header_only.avif", avif.substr(0, 40)},
  };
  for (const auto& [name, bytes] : broken) dir.write("photos/" + name, bytes);
  // One intact file among four broken ones shows that a failure does not stop the others; together
  // they make the 5 images expected below.
  dir.write("photos/good.heic", heic);
  const auto r = fixtures::run_tool({"--model_config", model.config, "--img_dir", imgs.string(), "--pred_dir",
                                     (dir.path / "out").string(), "--ext", "heic,avif", "--log_level", "info"},
                                    dir.path);
  // Failed images do not change the exit status.
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_THAT(r.out, HasSubstr("5 images in"));
  EXPECT_THAT(r.out, HasSubstr("4 failed"));
  for (const auto& [name, bytes] : broken) {
    // The pattern accepts the name before or after "Failed!".
    EXPECT_THAT(r.err, testing::ContainsRegex("Failed!.*" + name + "|" + name + ".*Failed!")) << name;
    // Called directly, read_image reports a broken file by an empty Mat, not by an exception.
    EXPECT_TRUE(cls_pred::read_image((imgs / name).string()).empty()) << name;
  }
  EXPECT_THAT(r.err, HasSubstr("incorrect image!"));
  EXPECT_THAT(slurp(dir.path / "out" / "photos" / "detail.csv"), HasSubstr("good.heic "));
}

}  // namespace
