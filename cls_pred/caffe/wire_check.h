#pragma once
/// A check of protobuf's binary encoding against a message definition, before protobuf reads it.
/// Protobuf keeps a known field of the wrong wire type as an unknown one and says nothing, and
/// says only "false" about a broken file: this walk says what and where.
#include <cstddef>
#include <string>
#include <string_view>

#include <google/protobuf/descriptor.h>

namespace cls_pred::caffe {

/// Where a serialised message goes wrong; `what` is empty when it does not.
struct wire_fault {
  std::string what;   ///< "truncated number", "field of 9000 bytes runs past the end", ...
  std::string path;   ///< the fields down to it: "layer 'conv1'.blobs[0].data"; empty at the top
  std::string layer;  ///< the outermost message with a name on the way ("layer 'conv1'"), or ""
  std::size_t at = 0;  ///< byte offset of the fault in the whole buffer
  explicit operator bool() const noexcept { return !what.empty(); }
};

/// The first fault of `bytes` as a `type` message: a number or length cut short by the end, a
/// length past the end of its message, a known field in another wire type than its definition
/// (a repeated scalar may be packed; packed fixed-size values must fill their bytes exactly),
/// groups, field number 0, nesting deeper than 64. Unknown fields are skipped as protobuf does.
/// Reads nothing but the bytes and allocates nothing in proportion to a size they claim.
wire_fault check_wire(std::string_view bytes, const google::protobuf::Descriptor& type);

}  // namespace cls_pred::caffe
