/*
 * Compares the library's speed on a video with its speed on the same frames stored as JPEG files.
 * The clip is built from a case's photos and then decoded again to make the JPEG files, so both
 * runs see the same pictures apart from JPEG loss. Both are kept in the data directory for later
 * runs.
 */
#include "video_bench.h"

#include <algorithm>
#include <filesystem>

#include <fmt/format.h>
#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>
#include <opencv2/videoio.hpp>
#include <opencv2/videoio/registry.hpp>

#include "bench_runs.h"
#include "cls_pred/setup/input_sources.h"

namespace fs = std::filesystem;

namespace bench {
namespace {

constexpr int frame_count = 600;  // 24 s at 25 frames a second
const cv::Size frame_size(640, 360);

bool ffmpeg_writes() {
  for (const auto b : cv::videoio_registry::getWriterBackends())
    if (b == cv::CAP_FFMPEG) return true;
  return false;
}

/// A photo cut to 16:9 and scaled to 640 x 360.
cv::Mat frame_of(const cv::Mat& photo) {
  // Takes the largest centred 16:9 cut. A 4000 x 3000 photo gives h = min(3000, 2250) = 2250 and w
  // = 4000, with 375 rows cut off above and below.
  const int h = std::min(photo.rows, photo.cols * 9 / 16), w = h * 16 / 9;
  cv::Mat out;
  cv::resize(photo(cv::Rect((photo.cols - w) / 2, (photo.rows - h) / 2, w, h)), out, frame_size, 0, 0, cv::INTER_AREA);
  return out;
}

}  // namespace

video_figures video_against_frames(const bench_case& c, const std::string& data_dir, int jobs, int rounds) {
  video_figures f;
  const bool mp4 = ffmpeg_writes();
  f.codec = mp4 ? "mp4v in .mp4" : "MJPG in .avi";
  const fs::path video_dir = fs::path(data_dir) / "video", frames_dir = fs::path(data_dir) / "video_frames";
  const fs::path clip = video_dir / (mp4 ? "clip.mp4" : "clip.avi");
  // The stored files are reused only if the clip exists and all 600 frames are there; otherwise
  // both folders are rebuilt from nothing.
  if (!fs::is_regular_file(clip) || jpg_files(frames_dir.string()).size() != frame_count) {
    fs::remove_all(video_dir);
    fs::remove_all(frames_dir);
    fs::create_directories(video_dir);
    fs::create_directories(frames_dir);
    const auto photos = jpg_files(c.img_dir);
    {
      // The inner scope destroys the writer, which finishes the file, before the capture opens it.
      cv::VideoWriter w(clip.string(), mp4 ? cv::CAP_FFMPEG : cv::CAP_OPENCV_MJPEG,
                        mp4 ? cv::VideoWriter::fourcc('m', 'p', '4', 'v') : cv::VideoWriter::fourcc('M', 'J', 'P', 'G'),
                        25, frame_size);
      for (int i = 0; i < frame_count; ++i) w.write(frame_of(cv::imread(photos[static_cast<std::size_t>(i) % photos.size()])));
    }
    // The frames as the run decodes them from the video, as files.
    cv::VideoCapture cap(clip.string());
    cv::Mat m;
    for (int i = 0; cap.read(m); ++i) cv::imwrite((frames_dir / fmt::format("frame_{:06d}.jpg", i)).string(), m, {cv::IMWRITE_JPEG_QUALITY, 95});
  }
  f.frames = jpg_files(frames_dir.string()).size();
  const std::string pred_dir = data_dir + "/pred";
  const std::vector<std::pair<std::string, cls_pred::value>> video = {{cls_pred::video_ext_field, std::string("mp4,avi")}};
  for (int r = 0; r < rounds; ++r) {
    f.jpeg = std::max(f.jpeg, library_run(c, frames_dir.string(), jobs, pred_dir));
    // The row count is passed in because this folder holds a clip and no .jpg files to count.
    f.video = std::max(f.video, library_run(c, video_dir.string(), jobs, pred_dir, {}, video, f.frames));
  }
  return f;
}

}  // namespace bench
