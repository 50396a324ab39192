// The .npy mean file reader on arbitrary bytes: an array, or a cls_pred::error; nothing else.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "cls_pred/errors.h"
#include "cls_pred/network/mean_file.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  try {
    const auto array = cls_pred::parse_mean_file(std::string_view(reinterpret_cast<const char*>(data), size), "fuzz.npy");
    if (array.data.size() != std::size_t(array.channels) * array.height * array.width) __builtin_trap();
    cls_pred::channel_means(array);
  } catch (const cls_pred::error&) {
  }
  return 0;
}
