/*
 * Turns videos into the frame rows of a batch run and decodes them on demand. Probing a file
 * settles which frame indices are taken, and the row names built on those indices later lead back
 * to a decoder. Each decoder pairs a forward-only cursor with a store of frames passed on the way
 * that other rows still want, so threads asking out of order rarely force a second decode. The
 * decoder map is fixed after construction and read without a lock; a decoder's changing state is
 * touched only under its own mutex.
 */
#include "cls_pred/batch/video_frames.h"

#include <algorithm>
#include <cmath>
#include <mutex>
#include <set>

#include <fmt/format.h>
#include "cls_pred/common/clock.h"
#include "cls_pred/output/row_names.h"

namespace cls_pred {
namespace {

// Frames decoded ahead of their turn are held to this many bytes per video.
constexpr std::size_t kept_bytes_limit = std::size_t{64} << 20;

}  // namespace

std::vector<std::int64_t> frame_indices(std::int64_t count, double fps, std::int64_t step, std::optional<double> rate) {
  std::vector<std::int64_t> out;
  if (!rate) {
    // A step of 0 or less counts as 1, since the loop would otherwise never advance.
    for (std::int64_t i = 0; i < count; i += std::max<std::int64_t>(step, 1)) out.push_back(i);
    return out;
  }
  for (std::int64_t k = 0;; ++k) {
    // At 30 fps and rate 12 the positions 0, 2.5, 5, 7.5 give frames 0, 3, 5, 8, as halves round
    // up. The loop ends only if fps and rate are positive.
    const auto i = static_cast<std::int64_t>(std::llround(static_cast<double>(k) * fps / *rate));
    if (i >= count) return out;
    // A rate above fps lands on the same frame repeatedly: 10 fps at rate 20 gives 0, 1, 1, 2, 2,
    // kept as 0, 1, 2.
    if (out.empty() || i != out.back()) out.push_back(i);
  }
}

video_info probe_video(const std::string& path, std::int64_t step, std::optional<double> rate) {
  video_info v;
  v.path = path;
  const auto cap = make_video_capture();
  if (!cap->open(path)) return v;
  v.fps = cap->get(cv::CAP_PROP_FPS);
  v.count = static_cast<std::int64_t>(cap->get(cv::CAP_PROP_FRAME_COUNT));
  v.opened = v.count > 0 && v.fps > 0 && std::isfinite(v.fps);
  if (v.opened) v.frames = frame_indices(v.count, v.fps, step, rate);
  return v;
}

double frame_time(std::int64_t index, double fps) { return static_cast<double>(index) / fps; }

bool video_cursor::read(std::int64_t index, cv::Mat& out, const std::function<bool(std::int64_t)>& wants,
                        const std::function<void(std::int64_t, cv::Mat&&)>& take) {
  // An index at or past a known end fails at once, without reopening the file.
  const bool past_end = ended_ && index >= *ended_;
  if (!past_end && (opens_ == 0 || index < next_)) {
    ended_.reset();
    if (!cap_) cap_ = make_video_capture();
    cap_->release();
    open_ = cap_->open(path_);
    ++opens_;
    next_ = 0;
    // End 0 puts every index past the end, so a file that failed to open is not tried again.
    if (!open_) ended_ = 0;
  }
  while (!ended_ && next_ < index) {
    bool ok;
    if (wants && wants(next_)) {
      cv::Mat m;
      ok = cap_->read(m) && !m.empty();
      if (ok) take(next_, std::move(m));
    } else {
      ok = cap_->grab();
    }
    // The position advances only on success, so the recorded end is the first index that failed.
    if (!ok) ended_ = next_;
    else ++next_;
  }
  if (!ended_) {
    if (cap_->read(out) && !out.empty()) {
      ++next_;
      return true;
    }
    ended_ = next_;
  }
  out.release();
  return false;
}

struct video_frames::decoder {
  video_info info;
  std::mutex mutex;
  std::unique_ptr<video_cursor> cursor;
  std::set<std::int64_t> wanted;  // frames still to be taken
  std::map<std::int64_t, cv::Mat> kept;
  std::size_t kept_bytes = 0;

  file_outcome frame(std::int64_t k) {
    file_outcome f;
    wanted.erase(k);
    if (const auto it = kept.find(k); it != kept.end()) {
      f.im_inp = std::move(it->second);
      // The size is taken from the moved-to image, because the map's entry no longer holds it.
      kept_bytes -= f.im_inp.total() * f.im_inp.elemSize();
      kept.erase(it);
      return f;
    }
    if (!cursor) cursor = std::make_unique<video_cursor>(info.path);
    // The limit is tested before a frame is decoded, so the last one kept may overshoot it: 1920 x
    // 1080 frames of 3 bytes a pixel stop after 11.
    const bool ok = cursor->read(
        k, f.im_inp, [&](std::int64_t i) { return wanted.count(i) && kept_bytes < kept_bytes_limit; },
        [&](std::int64_t i, cv::Mat&& m) {
          kept_bytes += m.total() * m.elemSize();
          kept.emplace(i, std::move(m));
        });
    if (ok) return f;
    const std::int64_t ended = cursor->ended().value_or(0);
    f.failure = ended == 0 && !cursor->opened() ? video_unopened_status
                                                : fmt::format("{} (frame {} of {})", video_ended_status, ended, info.count);
    return f;
  }
};

video_frames::video_frames(const std::map<std::string, video_info>& videos, const std::vector<std::string>& names) {
  for (const auto& [name, info] : videos) {
    auto d = std::make_unique<decoder>();
    d->info = info;
    decoders_.emplace(name, std::move(d));
  }
  // Only this run's rows are registered, so frames nobody will ask for are grabbed, not kept.
  for (const auto& name : names)
    if (const auto frame = split_frame_name(name))
      if (const auto it = decoders_.find(frame->first); it != decoders_.end()) it->second->wanted.insert(frame->second);
}

video_frames::~video_frames() = default;

bool video_frames::holds(const std::string& name) const {
  if (decoders_.count(name)) return true;
  const auto frame = split_frame_name(name);
  return frame && decoders_.count(frame->first);
}

// Call this only for names that holds() accepts. The time includes any wait for the video's mutex.
file_outcome video_frames::take(const std::string& name) {
  const double start = clock_seconds();
  file_outcome f;
  if (const auto it = decoders_.find(name); it != decoders_.end()) {
    f.failure = video_unopened_status;  // a video listed without frames
  } else {
    const auto frame = split_frame_name(name);
    decoder& d = *decoders_.at(frame->first);
    std::lock_guard<std::mutex> lock(d.mutex);
    f = d.frame(frame->second);
  }
  f.tm_imread = clock_seconds() - start;
  return f;
}

std::optional<double> video_frames::time_of(const std::string& name) const {
  const auto frame = split_frame_name(name);
  if (!frame) return std::nullopt;
  const auto it = decoders_.find(frame->first);
  if (it == decoders_.end()) return std::nullopt;
  return frame_time(frame->second, it->second->info.fps);
}

}  // namespace cls_pred
