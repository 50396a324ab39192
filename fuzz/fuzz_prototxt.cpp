// The Caffe network definition reader on arbitrary text: a normalised network, or a
// cls_pred::error; nothing else.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "cls_pred/caffe/net_reader.h"
#include "cls_pred/errors.h"
#include "fuzz/caffe_net_check.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  try {
    const auto net = cls_pred::caffe::parse_definition(std::string_view(reinterpret_cast<const char*>(data), size), "fuzz.prototxt");
    fuzz::check_normalised(net);
    fuzz::check_order(net);
  } catch (const cls_pred::error&) {
  }
  return 0;
}
