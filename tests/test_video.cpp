// Videos as inputs: clips the tests write with cv::VideoWriter from the real CIFAR-10 images, run
// through the tool with the published CIFAR-10 quick model.
#include <signal.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <map>
#include <thread>

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>
#include <opencv2/videoio.hpp>
#include <opencv2/videoio/registry.hpp>

#include "cls_pred/batch/video_frames.h"
#include "cls_pred/common/csv.h"
#include "fixtures/files.h"
#include "fixtures/shared_models.h"
#include "fixtures/tool_process.h"

namespace fs = std::filesystem;
using fixtures::lines_of;
using fixtures::run_tool;
using fixtures::slurp;
using fixtures::temp_dir;
using testing::HasSubstr;

namespace {

/// Every `every`-th shared CIFAR-10 image, decoded, with its file name.
std::vector<std::pair<std::string, cv::Mat>> cifar_images(int every) {
  std::vector<std::pair<std::string, cv::Mat>> out;
  int k = 0;
  // The counter goes up for each label, so the picks are entries 0, every, 2 * every and so on: of
  // the 1000 images a step of 25 takes 40.
  for (const auto& [file, label] : fixtures::shared_labels("cifar10"))
    if (k++ % every == 0) out.emplace_back(file, cv::imread(fixtures::shared_images("cifar10") + "/" + file));
  return out;
}

/// Motion JPEG at quality 100 in .avi, through OpenCV's own writer: every frame decodes within a
/// few levels of its source.
void write_mjpg(const fs::path& path, const std::vector<cv::Mat>& frames, double fps) {
  // Naming the backend keeps the clip independent of whether FFmpeg is present. The first frame
  // sets the size of the video, so all frames must share it, and an empty list throws at at(0).
  cv::VideoWriter w(path.string(), cv::CAP_OPENCV_MJPEG, cv::VideoWriter::fourcc('M', 'J', 'P', 'G'), fps,
                    frames.at(0).size());
  // A fatal assertion needs a function returning void and leaves only this helper; the calling
  // test carries on.
  ASSERT_TRUE(w.isOpened()) << path;
  // The quality has to be set before the first frame is written, or that frame is encoded at the
  // default.
  w.set(cv::VIDEOWRITER_PROP_QUALITY, 100);
  // The writer finishes the file when it goes out of scope, so callers can read or copy the clip
  // as soon as this returns.
  for (const auto& f : frames) w.write(f);
}

// Not each OpenCV build can write through FFmpeg, so the mp4 half of the verdict test asks here
// first.
bool ffmpeg_writes() {
  for (const auto b : cv::videoio_registry::getWriterBackends())
    if (b == cv::CAP_FFMPEG) return true;
  return false;
}

/// MPEG-4 part 2 in .mp4 through FFmpeg, at its default bit rate.
void write_mp4v(const fs::path& path, const std::vector<cv::Mat>& frames, double fps) {
  cv::VideoWriter w(path.string(), cv::CAP_FFMPEG, cv::VideoWriter::fourcc('m', 'p', '4', 'v'), fps,
                    frames.at(0).size());
  ASSERT_TRUE(w.isOpened()) << path;
  for (const auto& f : frames) w.write(f);
}

using row = std::map<std::string, std::string>;

/// results.csv by name, each row by column.
std::map<std::string, row> results(const fs::path& save_dir, std::vector<std::string>* order = nullptr) {
  // The first row holds the column names and the first column the key. If a name came twice, the
  // map would keep the last row while order would list both, which is why the tests compare order
  // as well.
  const auto rows = cls_pred::read_csv((save_dir / "results.csv").string());
  std::map<std::string, row> out;
  for (std::size_t r = 1; r < rows.size(); ++r) {
    row m;
    // Each row must have at least as many fields as the header, since it is read by the header's
    // positions.
    for (std::size_t c = 0; c < rows[0].size(); ++c) m[rows[0][c]] = rows[r][c];
    out[rows[r][0]] = m;
    if (order) order->push_back(rows[r][0]);
  }
  return out;
}

// Each test gets its own temporary folder with clips/ for the inputs and a config beside it.
// tool() runs the program on that folder, and results() then reads what it wrote under save_dir().
class video : public testing::Test {
 protected:
  void SetUp() override {
    std::string reason;
    // A skip in SetUp also keeps the test body from running, so the bodies can count on the shared
    // images and the config.
    if (!fixtures::have_shared(&reason)) GTEST_SKIP() << reason;
    config = fixtures::write_cifar_config(t.path.string());
    fs::create_directories(dir);
  }
  fixtures::tool_result tool(std::vector<std::string> more, const std::string& out = "out") {
    // The defaults come first and a test's own options are added after them. Logging at error
    // level leaves only failures in the captured stderr.
    std::vector<std::string> args = {"--model_config", config, "--img_dir", dir.string(), "--pred_dir",
                                     (t.path / out).string(), "--video_ext", "avi,mp4", "--log_level", "error"};
    args.insert(args.end(), more.begin(), more.end());
    return run_tool(args, t.path);
  }
  // The tool names its result folder after the last part of --img_dir, hence "clips" here too.
  fs::path save_dir(const std::string& out = "out") const { return t.path / out / "clips"; }

  // Members are built in the order they are declared: dir is derived from t.path, so t has to stay
  // above it.
  temp_dir t{"video"};
  fs::path dir = t.path / "clips";
  std::string config;
};

TEST_F(video, each_frame_gets_the_verdict_of_its_source_image) {
  // Each 32 x 32 picture enlarged four times in sharp blocks, so that the codecs' chroma halving
  // and block transform stay inside a block and the network's shrinking averages their rest away.
  const auto images = cifar_images(25);  // 40 images, 4 of each class
  std::vector<cv::Mat> frames;
  for (const auto& [file, image] : images) {
    cv::Mat big;
    cv::resize(image, big, {}, 4, 4, cv::INTER_NEAREST);
    frames.push_back(big);
    // The ending is added to the whole file name, so x.jpg becomes x.jpg.png; the source rows are
    // looked up by that name below.
    cv::imwrite((dir / (file + ".png")).string(), big);  // the source pictures, lossless
  }
  write_mjpg(dir / "clip.avi", frames, 25);
  const bool mp4 = ffmpeg_writes();
  if (mp4) write_mp4v(dir / "clip.mp4", frames, 25);

  // Only png files are taken as still images here, and --save_img is needed for the images_pred
  // check below.
  const auto r = tool({"--save_img", "True", "--jobs", "4", "--ext", "png"});
  ASSERT_EQ(r.status, 0) << r.err;
  const auto rows = results(save_dir());
  // There is one row for each picture and one for each frame of each clip: 40 * 3 = 120 with the
  // mp4, 80 without.
  ASSERT_EQ(rows.size(), images.size() * (mp4 ? 3 : 2));
  std::map<std::string, std::size_t> compared;
  for (const std::string clip : {"clip.avi", "clip.mp4"}) {
    if (clip == "clip.mp4" && !mp4) continue;
    for (std::size_t i = 0; i < images.size(); ++i) {
      // A frame is named after its video and its index from 0 in six digits, such as
      // clip.avi#000007.
      const std::string name = fmt::format("{}#{:06d}", clip, i);
      const row& f = rows.at(name);
      const row& source = rows.at(images[i].first + ".png");
      EXPECT_EQ(f.at("status"), "ok") << name;
      // MPEG-4 at the default bit rate (the only one OpenCV's writer offers) moves the pixels by a
      // few levels: its verdicts are held to the images the network tells apart by 0.5 or more.
      const double margin = std::stod(source.at("top1_prob")) - std::stod(source.at("top2_prob"));
      // Lossy frames of a close call may rightly flip to the runner-up, so such mp4 frames are
      // left out; the avi frames all count.
      if (clip == "clip.avi" || margin >= 0.5) {
        EXPECT_EQ(f.at("class"), source.at("class")) << name << " from " << images[i].first;
        ++compared[clip];
      }
      // The time is the index over the frame rate: frame 10 at 25 frames per second is 0.400000.
      // Still images have an empty time.
      EXPECT_EQ(f.at("time"), fmt::format("{:.6f}", i / 25.0)) << name;
      EXPECT_EQ(source.at("time"), "");
      EXPECT_TRUE(fs::is_regular_file(save_dir() / "images_pred" / ("Found_" + name + ".jpg"))) << name;
    }
  }
  EXPECT_EQ(compared["clip.avi"], images.size());
  // The skip comes after the avi checks, so a failure there is still reported.
  if (!mp4) GTEST_SKIP() << "this OpenCV writes no mp4 (no FFmpeg writer); the avi was checked";
  // The margin rule could leave out nearly everything; at least 20 of the 40 mp4 frames must
  // really have been compared.
  EXPECT_GE(compared["clip.mp4"], images.size() / 2);
  RecordProperty("mp4_frames_compared", static_cast<int>(compared["clip.mp4"]));
}

TEST_F(video, frame_step_and_frame_rate_choose_the_frames_and_their_times) {
  std::vector<cv::Mat> frames;
  for (const auto& [file, image] : cifar_images(50)) frames.push_back(image);  // 20 frames at 10 fps: 2 s
  write_mjpg(dir / "clip.avi", frames, 10);
  // At --frame_rate 4 on a 10 fps clip the k-th pick is at 2.5 * k, with halves rounded up: 2.5
  // gives 3, 5 gives 5, 7.5 gives 8, and 17.5 gives 18; the next would be 20, past the last frame.
  // A step longer than the clip still gives frame 0.
  const struct {
    std::vector<std::string> option;
    std::vector<int> frames;
  } cases[] = {
      {{}, {0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16, 17, 18, 19}},
      {{"--frame_step", "3"}, {0, 3, 6, 9, 12, 15, 18}},
      {{"--frame_step", "25"}, {0}},
      {{"--frame_rate", "4"}, {0, 3, 5, 8, 10, 13, 15, 18}},  // the frame nearest each quarter second
      {{"--frame_rate", "30"}, {0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16, 17, 18, 19}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.option.empty() ? "every frame" : c.option[0] + " " + c.option[1]);
    auto args = c.option;
    // With several jobs the rows must still come out in frame order, which the comparison with
    // expected_names checks.
    args.insert(args.end(), {"--jobs", "3"});
    const auto r = tool(args);
    ASSERT_EQ(r.status, 0) << r.err;
    std::vector<std::string> order;
    const auto rows = results(save_dir(), &order);
    std::vector<std::string> expected_names, expected_times, times;
    for (const int i : c.frames) {
      expected_names.push_back(fmt::format("clip.avi#{:06d}", i));
      expected_times.push_back(fmt::format("{:.6f}", i / 10.0));
    }
    for (const auto& n : order) times.push_back(rows.at(n).at("time"));
    EXPECT_EQ(order, expected_names);
    EXPECT_EQ(times, expected_times);
  }
  // The two ways to choose frames exclude each other; like a rate of 0, this ends with status 2.
  const auto both = tool({"--frame_step", "2", "--frame_rate", "4"});
  EXPECT_EQ(both.status, 2);
  EXPECT_THAT(both.err, HasSubstr("--frame_step"));
  const auto bad = tool({"--frame_rate", "0"});
  EXPECT_EQ(bad.status, 2);
  EXPECT_THAT(bad.err, HasSubstr("option frame_rate must be a number of frames per second above 0, got 0"));
}

TEST_F(video, a_cut_video_and_one_that_does_not_open_are_failed_rows_and_the_run_goes_on) {
  std::vector<cv::Mat> frames;
  for (const auto& [file, image] : cifar_images(50)) frames.push_back(image);
  // The whole clip is written outside the input folder, so it is not an input until it is copied
  // there as c_whole.avi.
  write_mjpg(t.path / "whole.avi", frames, 10);
  const std::string bytes = slurp(t.path / "whole.avi");
  // Cutting the tail keeps the header at the front, so the tool still reports 20 frames for a file
  // that holds fewer.
  std::ofstream(dir / "a_cut.avi", std::ios::binary) << bytes.substr(0, bytes.size() / 2);
  std::ofstream(dir / "b_broken.avi") << "not a video";
  fs::copy_file(t.path / "whole.avi", dir / "c_whole.avi");
  cv::imwrite((dir / "d.jpg").string(), frames[0]);

  const auto r = tool({"--jobs", "4"});
  ASSERT_EQ(r.status, 0) << r.err;
  std::vector<std::string> order;
  const auto rows = results(save_dir(), &order);
  // The cut video: its frames up to the cut, then one failed row where it ended.
  std::size_t cut_frames = 0;
  // Where the cut falls depends on the size of the encoded frames, so the number of good frames is
  // counted from the rows. count() guards at(), which would throw for a name without a row.
  while (rows.count(fmt::format("a_cut.avi#{:06d}", cut_frames)) &&
         rows.at(fmt::format("a_cut.avi#{:06d}", cut_frames)).at("status") == "ok")
    ++cut_frames;
  ASSERT_GT(cut_frames, 0u);
  // Both bounds are needed: some frames must survive the cut and some must be lost, or the checks
  // below would have nothing to look at.
  ASSERT_LT(cut_frames, 20u);
  const std::string ended = fmt::format("a_cut.avi#{:06d}", cut_frames);
  ASSERT_TRUE(rows.count(ended));
  EXPECT_EQ(rows.at(ended).at("status"), fmt::format("failed: video ended early (frame {} of 20)", cut_frames));
  // Every frame the cut took away fails alike; the log says so once.
  for (std::size_t i = cut_frames; i < 20; ++i)
    EXPECT_EQ(rows.at(fmt::format("a_cut.avi#{:06d}", i)).at("status"), rows.at(ended).at("status"));
  EXPECT_THAT(r.err, HasSubstr("ERROR: " + ended + ": failed: video ended early"));
  // The frame after the first lost one has a failed row but no log line of its own.
  EXPECT_EQ(r.err.find("ERROR: a_cut.avi#" + fmt::format("{:06d}", cut_frames + 1) + ": failed"), std::string::npos);
  EXPECT_EQ(rows.at("b_broken.avi").at("status"), "failed: cannot open video");
  for (int i = 0; i < 20; ++i) EXPECT_EQ(rows.at(fmt::format("c_whole.avi#{:06d}", i)).at("status"), "ok");
  EXPECT_EQ(rows.at("d.jpg").at("status"), "ok");
  // The lost frames keep their rows: 20 for the cut clip, 1 for the file that does not open, 20
  // for the whole clip and 1 for the picture.
  EXPECT_EQ(order.size(), 20u + 1 + 20 + 1);
  // The lost frames plus b_broken.avi: if 9 frames survived, 11 + 1 = 12 failed.
  EXPECT_THAT(r.out, HasSubstr(fmt::format("{} failed", 20 - cut_frames + 1)));
}

TEST_F(video, a_run_killed_inside_a_video_and_resumed_ends_as_an_uninterrupted_run) {
  std::vector<cv::Mat> frames;
  for (const auto& [file, image] : cifar_images(1)) frames.push_back(image);
  for (int k = 0; k < 2; ++k) frames.insert(frames.end(), frames.begin(), frames.begin() + 1000);  // 3000 frames
  write_mjpg(dir / "long.avi", frames, 30);
  cv::imwrite((dir / "after.jpg").string(), frames[7]);

  // The uninterrupted run goes to a folder of its own and is the reference for the comparisons at
  // the end.
  ASSERT_EQ(tool({"--jobs", "1"}, "ref").status, 0);
  {
    std::vector<std::string> args = {"--model_config", config, "--img_dir", dir.string(), "--pred_dir",
                                     (t.path / "out").string(), "--video_ext", "avi", "--log_level", "error",
                                     "--jobs", "1"};
    fixtures::tool_process p(args, t.path);
    // The kill waits until detail.csv has a header and 299 rows, so it lands inside the video; the
    // deadline keeps a stuck run from hanging the test.
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (lines_of(slurp(save_dir() / "detail.csv")).size() < 300 && std::chrono::steady_clock::now() < end)
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    // SIGKILL cannot be caught, so the tool gets no chance to flush or tidy up; the resumed run
    // has only what had reached the disk.
    ASSERT_EQ(::kill(p.pid(), SIGKILL), 0);
    EXPECT_EQ(p.wait(30).signal, SIGKILL);
  }
  const std::size_t done = lines_of(slurp(save_dir() / "detail.csv")).size() - 1;
  ASSERT_GE(done, 299u);
  // A run that had already finished would make the resume check empty, so this stops the test.
  ASSERT_LT(done, 3000u) << "the run ended before it was killed inside the video";

  // The resumed run uses 4 jobs where the killed and reference runs used 1, so the result must not
  // depend on the number of jobs either.
  const auto resumed = run_tool({"--model_config", config, "--img_dir", dir.string(), "--pred_dir",
                                 (t.path / "out").string(), "--video_ext", "avi", "--log_level", "error", "--jobs", "4",
                                 "--resume"},
                                t.path);
  ASSERT_EQ(resumed.status, 0) << resumed.err;
  std::vector<std::string> order, ref_order;
  auto got = results(save_dir(), &order), want = results(save_dir("ref"), &ref_order);
  EXPECT_EQ(order, ref_order);
  ASSERT_EQ(got.size(), 3001u);
  // time_pred is taken out on both sides before comparing; the other columns must match exactly.
  for (auto* m : {&got, &want})
    for (auto& [name, r] : *m) r.erase("time_pred");
  EXPECT_TRUE(got == want);
  // detail.csv has to match byte for byte, so a row repeated or lost at the point of the kill
  // would show.
  EXPECT_EQ(slurp(save_dir() / "detail.csv"), slurp(save_dir("ref") / "detail.csv"));
}

// The arguments are the number of frames, the video's frame rate, the step and an optional rate.
TEST(video_frames, frame_indices_by_step_and_by_rate) {
  using v = std::vector<std::int64_t>;
  EXPECT_EQ(cls_pred::frame_indices(5, 25, 1, std::nullopt), (v{0, 1, 2, 3, 4}));
  EXPECT_EQ(cls_pred::frame_indices(10, 25, 4, std::nullopt), (v{0, 4, 8}));
  // A video without frames gives an empty list, not frame 0.
  EXPECT_EQ(cls_pred::frame_indices(0, 25, 1, std::nullopt), v{});
  EXPECT_EQ(cls_pred::frame_indices(100, 25, 1, 1.0), (v{0, 25, 50, 75}));
  // The picks are 29.97 / 10 = 2.997 frames apart, and each is rounded from its own product:
  // 2.997, 5.994 and 8.991 give 3, 6 and 9. The next, near 12, lies past the 10 frames.
  EXPECT_EQ(cls_pred::frame_indices(10, 29.97, 1, 10.0), (v{0, 3, 6, 9}));
  EXPECT_EQ(cls_pred::frame_indices(4, 10, 1, 100.0), (v{0, 1, 2, 3}));  // faster than the video: each frame once
}

}  // namespace
