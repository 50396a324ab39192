#pragma once
/// Keys of file names for tables that hold millions of them: a few bytes a name, whatever its length.
#include <cstdint>
#include <cstring>
#include <string_view>

namespace cls_pred {

/// A 64-bit hash of `text`, one of a family chosen by `seed` (distinct seeds give independent
/// hashes): 8-byte words through a multiply-xorshift mixer.
inline std::uint64_t key_hash(std::string_view text, std::uint64_t seed = 0) noexcept {
  const auto mix = [](std::uint64_t x) {
    x ^= x >> 30;
    x *= 0xbf58476d1ce4e5b9ULL;
    x ^= x >> 27;
    x *= 0x94d049bb133111ebULL;
    return x ^ (x >> 31);
  };
  std::uint64_t h = mix(seed * 0x9e3779b97f4a7c15ULL + text.size());
  std::size_t i = 0;
  for (; i + 8 <= text.size(); i += 8) {
    std::uint64_t w;
    std::memcpy(&w, text.data() + i, 8);
    h = mix(h ^ w) + 0x9e3779b97f4a7c15ULL;
  }
  std::uint64_t tail = 0;
  std::memcpy(&tail, text.data() + i, text.size() - i);
  return mix(h ^ tail ^ (static_cast<std::uint64_t>(text.size() - i) << 59));
}

}  // namespace cls_pred
