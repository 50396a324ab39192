/*
 * Walks serialised protobuf bytes beside a message descriptor and reports the first place where
 * the two disagree. check_wire starts walk::message on the whole buffer; it reads keys and
 * payloads through a reader and calls itself for each known message field. Any break is thrown as
 * a fault, which check_wire turns into its result. The walk's path and layer are restored only
 * after a nested message succeeds, so at a throw they still describe where it happened.
 */
#include "cls_pred/caffe/wire_check.h"

#include <cstdint>
#include <utility>
#include <vector>

#include <fmt/format.h>

namespace cls_pred::caffe {
namespace {

namespace pb = google::protobuf;

// The values are protobuf's own wire type numbers, the low three bits of each field key, and so
// must not be renumbered.
enum wire : unsigned { varint_w = 0, fixed64_w = 1, bytes_w = 2, group_start_w = 3, group_end_w = 4, fixed32_w = 5 };
// Bounds the recursion of walk::message, so that the input's nesting cannot use up the stack.
constexpr int max_depth = 64;

// Thrown inside the walk only; check_wire turns it into its result.
struct fault {
  std::string what;
  // Counted from the start of the whole buffer, also for faults inside nested messages.
  std::size_t at;
};

// A cursor over the bytes of one message or payload. `base` is where those bytes start in the
// whole buffer, so offset() stays absolute at any depth. pos_ never passes the end, which keeps
// left() from wrapping below zero.
class reader {
 public:
  reader(std::string_view bytes, std::size_t base) : b_(bytes), base_(base) {}

  bool done() const noexcept { return pos_ >= b_.size(); }
  std::size_t left() const noexcept { return b_.size() - pos_; }
  std::size_t offset() const noexcept { return base_ + pos_; }

  // Each byte gives seven bits, lowest group first, and its top bit says that more follow: AC 02
  // in hex is 44 + (2 << 7) = 300. Faults point at the number's first byte, not at the byte where
  // reading stopped.
  std::uint64_t varint() {
    const std::size_t start = offset();
    std::uint64_t v = 0;
    for (int shift = 0; shift < 70; shift += 7) {
      if (done()) throw fault{"truncated number", start};
      const auto c = static_cast<unsigned char>(b_[pos_++]);
      // The tenth byte has room for bit 63 only; anything above 1 would overflow 64 bits or
      // announce an eleventh byte.
      if (shift == 63 && c > 1) break;
      v |= static_cast<std::uint64_t>(c & 0x7f) << shift;
      if (!(c & 0x80)) return v;
    }
    throw fault{"overlong number", start};
  }

  std::string_view take(std::uint64_t n) {
    // Compares with what is left instead of adding `n` to pos_, since a huge claimed length could
    // wrap the sum.
    if (n > b_.size() - pos_)
      throw fault{fmt::format("field of {} bytes runs past the end ({} left)", n, b_.size() - pos_), offset()};
    const std::string_view s = b_.substr(pos_, static_cast<std::size_t>(n));
    pos_ += static_cast<std::size_t>(n);
    return s;
  }

 private:
  std::string_view b_;
  std::size_t base_;
  std::size_t pos_ = 0;
};

unsigned wire_of(const pb::FieldDescriptor& f) {
  switch (f.type()) {
    case pb::FieldDescriptor::TYPE_DOUBLE:
    case pb::FieldDescriptor::TYPE_FIXED64:
    case pb::FieldDescriptor::TYPE_SFIXED64: return fixed64_w;
    case pb::FieldDescriptor::TYPE_FLOAT:
    case pb::FieldDescriptor::TYPE_FIXED32:
    case pb::FieldDescriptor::TYPE_SFIXED32: return fixed32_w;
    case pb::FieldDescriptor::TYPE_STRING:
    case pb::FieldDescriptor::TYPE_BYTES:
    case pb::FieldDescriptor::TYPE_MESSAGE: return bytes_w;
    case pb::FieldDescriptor::TYPE_GROUP: return group_start_w;
    // Integers, bools and enums all travel as varints.
    default: return varint_w;
  }
}

const char* wire_name(unsigned w) {
  switch (w) {
    case varint_w: return "number";
    case fixed64_w: return "64-bit value";
    case bytes_w: return "length-delimited";
    case fixed32_w: return "32-bit value";
    default: return "group";
  }
}

// The message's own name field, if it comes before anything broken: errors then say which
// layer they are in.
std::string name_of(std::string_view bytes, const pb::Descriptor& type) {
  const pb::FieldDescriptor* name = type.FindFieldByName("name");
  if (!name || name->type() != pb::FieldDescriptor::TYPE_STRING) return {};
  try {
    // The base can be 0 because faults raised here are dropped, offsets included.
    reader r(bytes, 0);
    while (!r.done()) {
      const std::uint64_t key = r.varint();
      const unsigned w = key & 7;
      if (key >> 3 == static_cast<std::uint64_t>(name->number()) && w == bytes_w) {
        const std::string_view s = r.take(r.varint());
        std::string out;
        // The name ends up in error text, so it is cut to 80 bytes and each byte outside printable
        // ASCII becomes a question mark.
        for (const char c : s.substr(0, 80)) out += (c >= 0x20 && c < 0x7f) ? c : '?';
        return out;
      }
      if (w == varint_w) r.varint();
      else if (w == fixed64_w) r.take(8);
      else if (w == bytes_w) r.take(r.varint());
      else if (w == fixed32_w) r.take(4);
      else return {};
    }
  } catch (const fault&) {
  }
  // No usable name is not a fault in itself; the walk reads the same bytes next and reports any
  // break with its position.
  return {};
}

struct walk {
  std::string path, layer;

  void message(std::string_view bytes, std::size_t base, const pb::Descriptor& type, int depth) {
    if (depth > max_depth) throw fault{fmt::format("messages nested more than {} deep", max_depth), base};
    reader r(bytes, base);
    // Occurrences of each repeated message field so far, for the path.
    std::vector<std::pair<int, int>> seen;
    while (!r.done()) {
      const std::size_t key_at = r.offset();
      const std::uint64_t key = r.varint();
      const std::uint64_t number = key >> 3;
      const unsigned w = key & 7;
      if (number == 0) throw fault{"field number 0", key_at};
      if (w == group_start_w || w == group_end_w) throw fault{"a group (wire type 3 or 4), which Caffe's formats do not use", key_at};
      if (w > fixed32_w) throw fault{fmt::format("unknown wire type {}", w), key_at};
      std::string_view payload;
      std::string overrun;  // a length past the end: what is there is still walked, to say where
      std::size_t length_at = r.offset();
      if (w == varint_w) r.varint();
      else if (w == fixed64_w) r.take(8);
      else if (w == fixed32_w) r.take(4);
      else {
        const std::uint64_t length = r.varint();
        length_at = r.offset();
        if (length > r.left()) {
          overrun = fmt::format("field of {} bytes runs past the end ({} left)", length, r.left());
          // The payload is cut to the bytes that exist, so a nested message can still be searched
          // for a more exact fault before the overrun is thrown.
          payload = r.take(r.left());
        } else {
          payload = r.take(length);
        }
      }
      const std::size_t start = r.offset() - payload.size();

      // 536870911 is 2^29 - 1, protobuf's highest field number; the test also keeps the cast to
      // int from losing bits. A null `f` means an unknown field, whose payload is skipped.
      const pb::FieldDescriptor* f = number <= 536870911u ? type.FindFieldByNumber(static_cast<int>(number)) : nullptr;
      if (f) {
        const unsigned expected = wire_of(*f);
        // A repeated scalar is accepted both packed and one by one, whichever form its definition
        // declares.
        const bool packed = f->is_repeated() && expected != bytes_w && w == bytes_w;
        if (w != expected && !packed)
          throw fault{fmt::format("field '{}' ({}) is a {}, its definition takes a {}", f->name(), number,
                                  wire_name(w), wire_name(expected)), key_at};
        // A cut-off packed field skips the value check, which could report an odd length instead
        // of the overrun that caused it.
        if (packed && overrun.empty()) {
          packed_values(payload, start, expected);
        } else if (f->type() == pb::FieldDescriptor::TYPE_MESSAGE) {
          const std::string outer_layer = layer;
          const std::size_t outer = path.size();
          // The first generation's `layers` entries are layers all the same.
          std::string step = f->name() == "layers" ? "layer" : f->name();
          if (f->is_repeated()) {
            int index = 0;
            // Counts start at 1 once a field has been seen, so index 0 can only mean its first
            // occurrence, which is then recorded. The second occurrence gets index 1.
            for (auto& [n, count] : seen)
              if (n == f->number()) index = count++;
            if (index == 0) seen.emplace_back(f->number(), 1);
            const std::string name = name_of(payload, *f->message_type());
            step += name.empty() ? fmt::format("[{}]", index) : fmt::format(" '{}'", name);
            // Set by the first named message on the way down only, so deeper names extend the path
            // but leave `layer` alone.
            if (layer.empty() && !name.empty()) layer = step;
          }
          path += (path.empty() ? "" : ".") + step;
          message(payload, start, *f->message_type(), depth + 1);
          // Thrown before the path is shortened, so that it still names the message whose length
          // is wrong.
          if (!overrun.empty()) throw fault{overrun, length_at};
          path.resize(outer);
          layer = outer_layer;
        }
      }
      if (!overrun.empty()) throw fault{overrun, length_at};  // a field of another version of the format otherwise
    }
  }

  static void packed_values(std::string_view payload, std::size_t at, unsigned expected) {
    const std::size_t size = expected == fixed32_w ? 4 : expected == fixed64_w ? 8 : 0;
    // Ten bytes of packed floats leave a remainder of 2 and are refused. A size of 0 stands for
    // varints, which have no fixed width and are decoded one by one below.
    if (size && payload.size() % size)
      throw fault{fmt::format("packed {} of a length ({} bytes) that is no multiple of {}",
                              size == 4 ? "float data" : "double data", payload.size(), size), at};
    if (!size) {
      reader values(payload, at);
      while (!values.done()) values.varint();
    }
  }
};

}  // namespace

wire_fault check_wire(std::string_view bytes, const google::protobuf::Descriptor& type) {
  // Declared outside the try block so that its path and layer outlive the throw and can be read in
  // the handler.
  walk w;
  try {
    w.message(bytes, 0, type, 0);
  } catch (const fault& f) {
    return {f.what, w.path, w.layer, f.at};
  }
  return {};
}

}  // namespace cls_pred::caffe
