#include "cls_pred/batch/video_frames.h"

#include <algorithm>
#include <cmath>
#include <mutex>
#include <set>

#include <fmt/format.h>
#include <opencv2/videoio.hpp>
#include <opencv2/videoio/registry.hpp>

#include "cls_pred/common/clock.h"
#include "cls_pred/output/row_names.h"

namespace cls_pred {
namespace {

// Frames decoded ahead of their turn are held to this many bytes per video.
constexpr std::size_t kept_bytes_limit = std::size_t{64} << 20;

int backend() {
  static const int b = cv::videoio_registry::hasBackend(cv::CAP_FFMPEG) ? cv::CAP_FFMPEG : cv::CAP_ANY;
  return b;
}

bool open(cv::VideoCapture& cap, const std::string& path) {
  try {
    return cap.open(path, backend()) && cap.isOpened();
  } catch (const cv::Exception&) {
    return false;
  }
}

}  // namespace

std::vector<std::int64_t> frame_indices(std::int64_t count, double fps, std::int64_t step, std::optional<double> rate) {
  std::vector<std::int64_t> out;
  if (!rate) {
    for (std::int64_t i = 0; i < count; i += std::max<std::int64_t>(step, 1)) out.push_back(i);
    return out;
  }
  for (std::int64_t k = 0;; ++k) {
    const auto i = static_cast<std::int64_t>(std::llround(static_cast<double>(k) * fps / *rate));
    if (i >= count) return out;
    if (out.empty() || i != out.back()) out.push_back(i);
  }
}

video_info probe_video(const std::string& path, std::int64_t step, std::optional<double> rate) {
  video_info v;
  v.path = path;
  cv::VideoCapture cap;
  if (!open(cap, path)) return v;
  v.fps = cap.get(cv::CAP_PROP_FPS);
  v.count = static_cast<std::int64_t>(cap.get(cv::CAP_PROP_FRAME_COUNT));
  v.opened = v.count > 0 && v.fps > 0 && std::isfinite(v.fps);
  if (v.opened) v.frames = frame_indices(v.count, v.fps, step, rate);
  return v;
}

double frame_time(std::int64_t index, double fps) { return static_cast<double>(index) / fps; }

struct video_frames::decoder {
  video_info info;
  std::mutex mutex;
  cv::VideoCapture cap;
  bool open = false;
  std::int64_t next = 0;          // the index the next read gives
  std::set<std::int64_t> wanted;  // frames still to be taken
  std::map<std::int64_t, cv::Mat> kept;
  std::size_t kept_bytes = 0;
  std::optional<std::int64_t> ended;  // the first index the file could not give

  void end_at(std::int64_t index) { ended = index; }

  file_outcome frame(std::int64_t k) {
    file_outcome f;
    wanted.erase(k);
    if (const auto it = kept.find(k); it != kept.end()) {
      f.im_inp = std::move(it->second);
      kept_bytes -= f.im_inp.total() * f.im_inp.elemSize();
      kept.erase(it);
      return f;
    }
    const bool past_end = ended && k >= *ended;
    if (!past_end && (!open || k < next)) {  // a frame passed already: decode again from the start
      ended.reset();
      cap.release();
      open = cls_pred::open(cap, info.path);
      next = 0;
      if (!open) end_at(0);
    }
    while (!ended && next < k) {
      bool ok;
      if (wanted.count(next) && kept_bytes < kept_bytes_limit) {
        cv::Mat m;
        ok = cap.read(m) && !m.empty();
        if (ok) {
          kept_bytes += m.total() * m.elemSize();
          kept.emplace(next, std::move(m));
        }
      } else {
        ok = cap.grab();
      }
      if (!ok) end_at(next);
      else ++next;
    }
    if (!ended) {
      if (cap.read(f.im_inp) && !f.im_inp.empty()) {
        ++next;
        return f;
      }
      end_at(next);
    }
    f.failure = *ended == 0 && !open ? video_unopened_status
                                     : fmt::format("{} (frame {} of {})", video_ended_status, *ended, info.count);
    f.im_inp.release();
    return f;
  }
};

video_frames::video_frames(const std::map<std::string, video_info>& videos, const std::vector<std::string>& names) {
  for (const auto& [name, info] : videos) {
    auto d = std::make_unique<decoder>();
    d->info = info;
    decoders_.emplace(name, std::move(d));
  }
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
