#pragma once
// L, the yardstick of the parallel run: the fastest pipeline written by hand for the same work
// (read, decode, resize, preprocess, forward, read the output), without reports or hooks.
#include <string>
#include <vector>

#include "bench_data.h"

namespace bench {

struct pipeline {
  int threads = 1;            ///< threads that forward, each with a network of its own
  int batch = 1;              ///< consecutive images per forward pass
  bool from_buffers = false;  ///< the files read once into memory, each network loaded from there
  int decoders = 0;           ///< separate threads that read and prepare the images (0: each forward thread does)
  std::string name() const;
};

/// Images per second of `o` over `files`, OpenCV at one thread; the networks' loads and
/// warm-ups are inside the timing, as a parallel run's are.
double hand_built(const bench_case& c, const std::vector<std::string>& files, const pipeline& o);

}  // namespace bench
