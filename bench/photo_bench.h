#pragma once
// Phone-sized photos (12 MP JPEGs) through the parallel run under decode_scale full and auto,
// each against a bare loop of the same work: the decode at the same scale, the resize to the
// network's input, the preprocessing and native's forward, one thread per core.
#include <string>

#include "bench_data.h"

namespace bench {

/// Makes (once, in `data_dir`) the first 150 photos of `c` enlarged to 4032 x 3024 (3024 x 4032
/// when taller), quality 90, then times the run and the bare loop under both modes with `cores`
/// workers, taking turns, best of `rounds`. Returns the section "Photos" of RESULTS.md, with its
/// targets.
std::string photo_section(const bench_case& c, const std::string& data_dir, int cores, int rounds);

}  // namespace bench
