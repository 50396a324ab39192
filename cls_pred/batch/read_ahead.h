#pragma once
/// How far a parallel run's workers may read ahead of the calling thread's turn, in bytes of
/// decoded images: a run over large photos must not hold hundreds of them in memory because
/// the files are handed out far ahead.
#include <algorithm>
#include <cstddef>

namespace cls_pred {

/// Not thread-safe: the worker pool calls it under its own lock. Files are numbered in input
/// order; the calling thread finishes them in that order.
class read_ahead {
 public:
  /// `workers` share the room: each may have one image of the largest size seen waiting, even
  /// when that is more than `limit_bytes`. With less, a 12-megapixel photo (36 MB) filled a
  /// 64 MB limit alone, and 15 workers stood idle whenever one file finished before an earlier
  /// one: full decodes of such photos ran at 0.73 of the same work without the run's order.
  read_ahead(std::size_t limit_bytes, std::size_t workers) noexcept : limit_(limit_bytes), workers_(workers) {}

  /// Whether a worker may read file `index` now: while the images waiting hold less than the
  /// room, and always for the file whose turn is next (else the run would stand still). So at
  /// most the room plus one image per worker is held.
  bool may_read(std::size_t index) const noexcept { return held_ < room() || index == next_; }

  /// A worker decoded an image of `bytes`; it waits until its file is finished.
  void add(std::size_t bytes) noexcept {
    held_ += bytes;
    largest_ = std::max(largest_, bytes);
  }

  /// The calling thread finished file `index`, whose image had `bytes`. True when workers that
  /// were held back may have to look again.
  bool finish(std::size_t index, std::size_t bytes) noexcept {
    const bool was_full = held_ >= room();
    held_ -= bytes < held_ ? bytes : held_;
    next_ = index + 1;
    return was_full;
  }

  std::size_t held() const noexcept { return held_; }
  /// The bytes of waiting images past which workers hold back: the limit, or one image of the
  /// largest size seen per worker when that is more.
  std::size_t room() const noexcept { return std::max(limit_, workers_ * largest_); }

 private:
  std::size_t limit_;
  std::size_t workers_;
  std::size_t largest_ = 0;
  std::size_t held_ = 0;
  std::size_t next_ = 0;
};

}  // namespace cls_pred
