#pragma once
/// The protobuf wire format, written by hand: just the encodings a Caffe NetParameter needs.
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace caffe_writer {

/// Appends fields to a message buffer. Nested messages are encoded into their own
/// `message` and added with `add_message`.
class message {
 public:
  message& add_varint(int field, std::uint64_t value);
  message& add_bool(int field, bool value) { return add_varint(field, value ? 1 : 0); }
  message& add_string(int field, std::string_view text);
  message& add_message(int field, const message& nested) { return add_string(field, nested.bytes()); }
  /// A repeated float field in packed form (little-endian IEEE 754 binary32).
  message& add_packed_floats(int field, const std::vector<float>& values);
  /// A repeated int64 field in packed form (varints).
  message& add_packed_int64(int field, const std::vector<std::int64_t>& values);

  const std::string& bytes() const noexcept { return bytes_; }

 private:
  void tag(int field, int wire_type);
  void varint(std::uint64_t value);
  std::string bytes_;
};

}  // namespace caffe_writer
