// The .binaryproto mean reader on arbitrary bytes: an array of the stated shape, or a
// cls_pred::error; nothing else.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "cls_pred/errors.h"
#include "cls_pred/network/blob_proto.h"
#include "cls_pred/network/mean_file.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view bytes(reinterpret_cast<const char*>(data), size);
  for (int channels : {1, 3}) {
    try {
      const auto array = cls_pred::parse_blob_proto(bytes, "fuzz.binaryproto", channels);
      if (array.channels != channels ||
          array.data.size() != std::size_t(array.channels) * array.height * array.width)
        __builtin_trap();
      cls_pred::channel_means(array);
    } catch (const cls_pred::error&) {
    }
  }
  return 0;
}
