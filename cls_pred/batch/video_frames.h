#pragma once
/// Videos as inputs of a run: which frames a video gives (every frame_step-th, or about
/// frame_rate a second), and their decoding, one thread at a time per video, for rows named
/// "clip.mp4#000123" (output/row_names.h).
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <opencv2/core.hpp>

#include "cls_pred/batch/read_image.h"
#include "cls_pred/common/video_capture.h"

namespace cls_pred {

/// Status of a video OpenCV cannot open (or that tells no frame count), and of one that ends
/// before the frames it said it has.
inline constexpr const char* video_unopened_status = "failed: cannot open video";
inline constexpr const char* video_ended_status = "failed: video ended early";

/// What the listing learnt of one video.
struct video_info {
  std::string path;   ///< the file, as the run reads it
  bool opened = false;
  double fps = 0;            ///< frames per second of video time
  std::int64_t count = 0;    ///< frames the file says it has
  std::vector<std::int64_t> frames;  ///< the indices the run takes, ascending
};

/// The indices taken of `count` frames: 0, step, 2 x step, ...; with `rate`, the frame nearest
/// each k / rate seconds of video time (at `fps`), each once.
std::vector<std::int64_t> frame_indices(std::int64_t count, double fps, std::int64_t step, std::optional<double> rate);

/// Opens `path` and reads its frame rate and count; the frames the run takes by `step` and `rate`.
video_info probe_video(const std::string& path, std::int64_t step, std::optional<double> rate);

/// Frame `index` of a video at `fps`, in seconds.
double frame_time(std::int64_t index, double fps);

/// One video decoded forward from its start: frame k after frame j < k costs the frames between,
/// never a seek (codecs seek to key frames only); a frame before the last one read opens the file
/// again.
class video_cursor {
 public:
  explicit video_cursor(std::string path) : path_(std::move(path)) {}
  /// Frame `index` into `out`; false when the file cannot be opened or ends before it. On the
  /// way each frame i before `index` is only grabbed, or, when wants(i), decoded and handed to
  /// take(i, frame).
  bool read(std::int64_t index, cv::Mat& out, const std::function<bool(std::int64_t)>& wants = {},
            const std::function<void(std::int64_t, cv::Mat&&)>& take = {});
  /// Whether the file opened, when read was called; the first index it could not give, if any.
  bool opened() const noexcept { return open_; }
  std::optional<std::int64_t> ended() const noexcept { return ended_; }
  /// How many times the file was opened.
  std::size_t opens() const noexcept { return opens_; }

 private:
  std::string path_;
  std::unique_ptr<video_capture> cap_;  // made on the first read: the video module loads then
  bool open_ = false;
  std::int64_t next_ = 0;  // the index the next read gives
  std::optional<std::int64_t> ended_;
  std::size_t opens_ = 0;
};

/// The videos of a run and their decoders. Any thread may take a frame; each video decodes on
/// one thread at a time, in order, keeping the frames other threads will ask for (up to a
/// bound; beyond it a frame asked for later is decoded again from the start).
class video_frames {
 public:
  /// `videos` by the row name of the video; `names` the rows the run will read (frames among them).
  video_frames(const std::map<std::string, video_info>& videos, const std::vector<std::string>& names);
  ~video_frames();
  video_frames(const video_frames&) = delete;
  video_frames& operator=(const video_frames&) = delete;

  /// Whether row `name` is read from a video (a frame, or a video that could not be opened).
  bool holds(const std::string& name) const;
  /// The frame of row `name`, timed. A video that cannot be opened, or a frame past the point
  /// where a video ended early, gives a failed outcome naming why.
  file_outcome take(const std::string& name);
  /// Seconds of video time of a frame row; nullopt for other rows.
  std::optional<double> time_of(const std::string& name) const;

 private:
  struct decoder;
  std::map<std::string, std::unique_ptr<decoder>> decoders_;
};

}  // namespace cls_pred
