#include "cls_pred/network/blob_proto.h"

#include <cstdint>
#include <cstring>
#include <limits>
#include <optional>
#include <vector>

#include <fmt/format.h>

#include "cls_pred/errors.h"

namespace cls_pred {
namespace {

// BlobProto's field numbers (caffe.proto) and the protobuf wire types.
enum field : std::uint64_t { num = 1, channels_f = 2, height = 3, width = 4, data = 5, shape = 7, double_data = 8 };
constexpr std::uint64_t shape_dim = 1;  // BlobShape.dim
enum wire : std::uint64_t { varint_w = 0, fixed64_w = 1, bytes_w = 2, fixed32_w = 5 };

class wire_reader {
 public:
  wire_reader(std::string_view bytes, const std::string& name) : p_(bytes), name_(name) {}

  bool done() const noexcept { return pos_ >= p_.size(); }

  [[noreturn]] void bad(const std::string& what) const {
    throw error(fmt::format("mean file '{}': truncated or not a Caffe BlobProto ({} at byte {})", name_, what, pos_));
  }

  std::uint64_t varint() {
    std::uint64_t v = 0;
    for (int shift = 0; shift < 64; shift += 7) {
      if (done()) bad("truncated number");
      const auto b = static_cast<unsigned char>(p_[pos_++]);
      v |= static_cast<std::uint64_t>(b & 0x7f) << shift;
      if (!(b & 0x80)) return v;
    }
    bad("overlong number");
  }

  std::string_view take(std::uint64_t n) {
    if (n > p_.size() - pos_) bad(fmt::format("field of {} bytes runs past the end", n));
    const std::string_view s = p_.substr(pos_, n);
    pos_ += n;
    return s;
  }

  std::string_view length_delimited() { return take(varint()); }

  void skip(std::uint64_t wire_type) {
    switch (wire_type) {
      case varint_w: varint(); return;
      case fixed64_w: take(8); return;
      case bytes_w: length_delimited(); return;
      case fixed32_w: take(4); return;
      default: bad(fmt::format("unknown wire type {}", wire_type));
    }
  }

 private:
  std::string_view p_;
  std::size_t pos_ = 0;
  const std::string& name_;
};

// Little-endian IEEE 754 values, byte by byte so the host's order does not matter.
template <typename Float, typename Bits>
void append_floats(std::string_view bytes, std::vector<double>& out) {
  for (std::size_t i = 0; i + sizeof(Bits) <= bytes.size(); i += sizeof(Bits)) {
    Bits bits = 0;
    for (std::size_t b = 0; b < sizeof(Bits); ++b)
      bits |= static_cast<Bits>(static_cast<unsigned char>(bytes[i + b])) << (8 * b);
    Float f;
    std::memcpy(&f, &bits, sizeof f);
    out.push_back(f);
  }
}

std::string dims_text(const std::vector<std::int64_t>& dims) {
  std::string s;
  for (std::size_t i = 0; i < dims.size(); ++i) s += (i ? " x " : "") + std::to_string(dims[i]);
  return s.empty() ? "none" : s;
}

}  // namespace

npy_array parse_blob_proto(std::string_view bytes, const std::string& name, int channels) {
  const auto fail = [&](const std::string& what) { throw error(fmt::format("mean file '{}': {}", name, what)); };
  wire_reader r(bytes, name);
  std::optional<std::vector<std::int64_t>> shape_dims;
  std::int64_t legacy[4] = {0, 0, 0, 0};  // num, channels, height, width
  bool has_legacy = false;
  std::vector<double> floats, doubles;

  while (!r.done()) {
    const std::uint64_t key = r.varint();
    const std::uint64_t number = key >> 3, type = key & 7;
    if (number >= num && number <= width && type == varint_w) {
      // int32 fields: negative values arrive sign-extended to 64 bits.
      legacy[number - num] = static_cast<std::int64_t>(r.varint());
      has_legacy = true;
    } else if (number == data && type == bytes_w) {
      const std::string_view packed = r.length_delimited();
      if (packed.size() % 4) r.bad("packed float data of a length that is no multiple of 4");
      append_floats<float, std::uint32_t>(packed, floats);
    } else if (number == data && type == fixed32_w) {
      append_floats<float, std::uint32_t>(r.take(4), floats);
    } else if (number == double_data && type == bytes_w) {
      const std::string_view packed = r.length_delimited();
      if (packed.size() % 8) r.bad("packed double data of a length that is no multiple of 8");
      append_floats<double, std::uint64_t>(packed, doubles);
    } else if (number == double_data && type == fixed64_w) {
      append_floats<double, std::uint64_t>(r.take(8), doubles);
    } else if (number == shape && type == bytes_w) {
      wire_reader s(r.length_delimited(), name);
      shape_dims.emplace();  // a later shape replaces an earlier one, as protobuf merges messages
      while (!s.done()) {
        const std::uint64_t k = s.varint();
        if (k >> 3 == shape_dim && (k & 7) == bytes_w) {
          wire_reader packed(s.length_delimited(), name);
          while (!packed.done()) shape_dims->push_back(static_cast<std::int64_t>(packed.varint()));
        } else if (k >> 3 == shape_dim && (k & 7) == varint_w) {
          shape_dims->push_back(static_cast<std::int64_t>(s.varint()));
        } else {
          s.skip(k & 7);
        }
      }
    } else if (number == 0) {
      r.bad("field number 0");
    } else {
      r.skip(type);  // diff, double_diff and fields of newer versions
    }
  }

  std::vector<std::int64_t> given;  // the shape as the file states it
  if (shape_dims) given = *shape_dims;
  else if (has_legacy) given.assign(legacy, legacy + 4);
  std::vector<std::int64_t> dims = given;
  if (dims.size() == 4 && dims[0] == 1) dims.erase(dims.begin());
  if (dims.size() != 3) fail("expected a blob of 1 x channels x height x width, got shape " + dims_text(given));
  if (dims[0] != channels)
    fail(fmt::format("expected {0} channel{1} (1 x {0} x height x width), got shape {2}", channels,
                     channels == 1 ? "" : "s", dims_text(given)));
  for (const auto d : dims)
    if (d <= 0 || d > std::numeric_limits<int>::max()) fail("the blob has an empty or impossible shape " + dims_text(dims));
  if (!floats.empty() && !doubles.empty()) fail("the blob holds both float and double data");
  const std::vector<double>& values = floats.empty() ? doubles : floats;
  const auto count = static_cast<unsigned long long>(dims[1]) * static_cast<unsigned long long>(dims[2]);
  if (values.size() / static_cast<unsigned long long>(channels) != count || values.size() % channels)
    fail(fmt::format("the blob holds {} values, its shape {} needs {}", values.size(), dims_text(dims),
                     count * static_cast<unsigned long long>(channels)));

  npy_array a;
  a.channels = channels;
  a.height = static_cast<int>(dims[1]);
  a.width = static_cast<int>(dims[2]);
  a.data = values;
  return a;
}

}  // namespace cls_pred
