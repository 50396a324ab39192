/*
 * Encodes protobuf fields by appending to one byte string: each field is a tag varint followed by
 * either a varint or a length and that many bytes. Fields come out in the order of the calls.
 */
#include "caffe_writer/wire.h"

#include <cstring>

namespace caffe_writer {

namespace {
constexpr int wire_varint = 0;
constexpr int wire_length_delimited = 2;
}  // namespace

// Seven bits go into each byte, lowest group first, with the high bit set on all but the last: 300
// becomes 0xAC 0x02, and zero still takes one byte.
void message::varint(std::uint64_t value) {
  while (value >= 0x80) {
    bytes_.push_back(static_cast<char>((value & 0x7f) | 0x80));
    value >>= 7;
  }
  bytes_.push_back(static_cast<char>(value));
}

void message::tag(int field, int wire_type) { varint((static_cast<std::uint64_t>(field) << 3) | wire_type); }

message& message::add_varint(int field, std::uint64_t value) {
  tag(field, wire_varint);
  varint(value);
  return *this;
}

message& message::add_string(int field, std::string_view text) {
  tag(field, wire_length_delimited);
  varint(text.size());
  bytes_.append(text);
  return *this;
}

message& message::add_packed_floats(int field, const std::vector<float>& values) {
  tag(field, wire_length_delimited);
  varint(values.size() * 4);
  for (float v : values) {
    std::uint32_t bits;
    std::memcpy(&bits, &v, sizeof bits);
    // Byte by byte, so the file is little-endian whatever the host is.
    for (int shift = 0; shift < 32; shift += 8) bytes_.push_back(static_cast<char>((bits >> shift) & 0xff));
  }
  return *this;
}

message& message::add_packed_int64(int field, const std::vector<std::int64_t>& values) {
  // The length precedes the values and varints differ in size, so a scratch message collects them
  // first.
  message packed;
  for (auto v : values) packed.varint(static_cast<std::uint64_t>(v));  // negative values take ten bytes, as protobuf does
  return add_string(field, packed.bytes());
}

}  // namespace caffe_writer
