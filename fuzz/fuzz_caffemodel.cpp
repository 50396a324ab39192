// The Caffe weights reader on arbitrary bytes, merged into a small definition: a normalised
// network, or a cls_pred::error; nothing else.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "cls_pred/caffe/net_reader.h"
#include "cls_pred/errors.h"
#include "fuzz/caffe_net_check.h"

namespace {

// The layer names of the seeds, so that their blobs are merged.
constexpr std::string_view definition = R"(
layer { name: "data" type: "Input" top: "data" input_param { shape { dim: 1 dim: 1 dim: 6 dim: 6 } } }
layer { name: "conv" type: "Convolution" bottom: "data" top: "conv" convolution_param { num_output: 2 kernel_size: 3 } }
layer { name: "ip" type: "InnerProduct" bottom: "conv" top: "ip" inner_product_param { num_output: 2 } })";

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view bytes(reinterpret_cast<const char*>(data), size);
  try {
    fuzz::check_normalised(cls_pred::caffe::parse_weights(bytes, "fuzz.caffemodel"));
  } catch (const cls_pred::error&) {
  }
  try {
    const auto net = cls_pred::caffe::parse_net(definition, "fuzz.prototxt", bytes, "fuzz.caffemodel");
    fuzz::check_normalised(net);
    fuzz::check_order(net);
  } catch (const cls_pred::error&) {
  }
  return 0;
}
