#pragma once
// The parallel run over a 640 x 360 video against the same frames as JPEG files (SqueezeNet).
#include <cstddef>
#include <string>

#include "bench_data.h"

namespace bench {

struct video_figures {
  std::string codec;      // of the video: "mp4v in .mp4" or "MJPG in .avi"
  std::size_t frames = 0;
  double video = 0, jpeg = 0;  // frames per second, best of the rounds
};

/// Makes (once, in `data_dir`) a 640 x 360 video of the first photos of `c` and its decoded
/// frames as JPEG files, then times the run with `jobs` workers over each, taking turns, best of
/// `rounds`.
video_figures video_against_frames(const bench_case& c, const std::string& data_dir, int jobs, int rounds);

}  // namespace bench
