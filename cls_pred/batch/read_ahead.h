#pragma once
/// How far a parallel run's workers may read ahead of the calling thread's turn, in bytes of
/// decoded images: a run over large photos must not hold hundreds of them in memory because
/// the files are handed out far ahead.
#include <cstddef>

namespace cls_pred {

/// Not thread-safe: the worker pool calls it under its own lock. Files are numbered in input
/// order; the calling thread finishes them in that order.
class read_ahead {
 public:
  explicit read_ahead(std::size_t limit_bytes) noexcept : limit_(limit_bytes) {}

  /// Whether a worker may read file `index` now: while the images waiting hold less than the
  /// limit, and always for the file whose turn is next (else the run would stand still). So at
  /// most the limit plus one image per worker is held.
  bool may_read(std::size_t index) const noexcept { return held_ < limit_ || index == next_; }

  /// A worker decoded an image of `bytes`; it waits until its file is finished.
  void add(std::size_t bytes) noexcept { held_ += bytes; }

  /// The calling thread finished file `index`, whose image had `bytes`. True when workers that
  /// were held back may have to look again.
  bool finish(std::size_t index, std::size_t bytes) noexcept {
    const bool was_full = held_ >= limit_;
    held_ -= bytes < held_ ? bytes : held_;
    next_ = index + 1;
    return was_full;
  }

  std::size_t held() const noexcept { return held_; }

 private:
  std::size_t limit_;
  std::size_t held_ = 0;
  std::size_t next_ = 0;
};

}  // namespace cls_pred
