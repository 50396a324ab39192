/*
 * Reads the values and shape of a Caffe blob whichever way it stores them, and can rewrite it into
 * one form: float data with an explicit shape. Reading first settles which of data, double_data
 * and raw_data is in use, refusing a mix, and raw bytes are decoded by their stated type.
 * blob_values only reads and does not compare the number of values with the shape; normalise_blob
 * does, and changes the blob in place.
 */
#include "cls_pred/caffe/blob.h"

#include <cmath>
#include <cstring>
#include <limits>

#include <fmt/format.h>

#include "cls_pred/errors.h"

namespace cls_pred::caffe {
namespace {

// Little-endian values byte by byte, so the host's order does not matter.
template <typename Bits>
Bits load_le(const char* p) {
  Bits bits = 0;
  // The cast to unsigned char comes first, since a negative char would sign-extend and set the
  // higher bits too.
  for (std::size_t b = 0; b < sizeof(Bits); ++b) bits |= static_cast<Bits>(static_cast<unsigned char>(p[b])) << (8 * b);
  return bits;
}

template <typename Out, typename Fn>
void append_raw(const std::string& raw, std::size_t size, const char* kind, std::vector<Out>& out, Fn value) {
  if (raw.size() % size)
    throw error(fmt::format("raw_data of {} bytes is no whole number of {} values", raw.size(), kind));
  out.reserve(raw.size() / size);
  for (std::size_t i = 0; i < raw.size(); i += size) out.push_back(static_cast<Out>(value(raw.data() + i)));
}

float float_of(const char* p) {
  const auto bits = load_le<std::uint32_t>(p);
  float f;
  std::memcpy(&f, &bits, sizeof f);
  return f;
}

double double_of(const char* p) {
  const auto bits = load_le<std::uint64_t>(p);
  double d;
  std::memcpy(&d, &bits, sizeof d);
  return d;
}

// The values of raw_data as `Out`, by its stated type.
template <typename Out>
std::vector<Out> raw_values(const caffe_pb::BlobProto& blob) {
  std::vector<Out> out;
  const std::string& raw = blob.raw_data();
  if (!blob.has_raw_data_type()) throw error("the blob has raw_data without a raw_data_type");
  switch (blob.raw_data_type()) {
    case caffe_pb::FLOAT16: append_raw(raw, 2, "half-precision", out, [](const char* p) { return half_to_float(load_le<std::uint16_t>(p)); }); break;
    case caffe_pb::FLOAT: append_raw(raw, 4, "float", out, float_of); break;
    case caffe_pb::DOUBLE: append_raw(raw, 8, "double", out, double_of); break;
    default:
      throw error(fmt::format("the blob's raw_data is of type {}, not float, double or half precision",
                              caffe_pb::Type_Name(blob.raw_data_type())));
  }
  return out;
}

enum class storage { none, floats, doubles, raw };

storage storage_of(const caffe_pb::BlobProto& blob) {
  // Each term is 0 or 1, so a sum above 1 means two sources of values with no rule for which wins.
  // A raw_data that is set but empty still counts as raw.
  const int kinds = (blob.data_size() > 0) + (blob.double_data_size() > 0) + blob.has_raw_data();
  if (kinds > 1) throw error("the blob holds values in more than one of data, double_data and raw_data (both float and double)");
  if (blob.data_size() > 0) return storage::floats;
  if (blob.double_data_size() > 0) return storage::doubles;
  if (blob.has_raw_data()) return storage::raw;
  return storage::none;
}

}  // namespace

// An explicit shape wins over the legacy four. An empty result means either no shape at all or a
// shape without dimensions, which normalise_blob tells apart.
std::vector<std::int64_t> blob_shape(const caffe_pb::BlobProto& blob) {
  if (blob.has_shape()) return {blob.shape().dim().begin(), blob.shape().dim().end()};
  if (blob.has_num() || blob.has_channels() || blob.has_height() || blob.has_width())
    return {blob.num(), blob.channels(), blob.height(), blob.width()};
  return {};
}

std::string shape_text(const std::vector<std::int64_t>& shape) {
  if (shape.empty()) return "none";
  return fmt::format("{}", fmt::join(shape, " x "));
}

std::int64_t shape_count(const std::vector<std::int64_t>& shape) {
  constexpr std::int64_t limit = std::numeric_limits<std::int32_t>::max();
  std::int64_t count = 1;
  for (const std::int64_t d : shape) {
    if (d < 0) throw error(fmt::format("the shape {} has a negative dimension", shape_text(shape)));
    // Dividing the limit avoids overflowing the product: for 65536 x 65536, count is 65536 and
    // limit / d is 32767, so it throws. A zero dimension makes the count 0, and an empty shape
    // leaves it at 1, a single value.
    if (d > 0 && count > limit / d)
      throw error(fmt::format("the shape {} holds more than {} values", shape_text(shape), limit));
    count *= d;
  }
  return count;
}

std::vector<double> blob_values(const caffe_pb::BlobProto& blob) {
  switch (storage_of(blob)) {
    case storage::floats: return {blob.data().begin(), blob.data().end()};
    case storage::doubles: return {blob.double_data().begin(), blob.double_data().end()};
    case storage::raw: return raw_values<double>(blob);
    case storage::none: break;
  }
  return {};
}

void normalise_blob(caffe_pb::BlobProto& blob) {
  std::vector<std::int64_t> shape = blob_shape(blob);
  // No dimensions at all are the legacy ones at their defaults, as Caffe reads them: no values.
  if (shape.empty() && !blob.has_shape()) shape.assign(4, 0);
  const std::int64_t count = shape_count(shape);
  const storage kind = storage_of(blob);
  if (kind == storage::doubles) {
    google::protobuf::RepeatedField<float> floats;
    floats.Reserve(blob.double_data_size());
    for (const double d : blob.double_data()) floats.AddAlreadyReserved(static_cast<float>(d));
    blob.mutable_data()->Swap(&floats);
  } else if (kind == storage::raw) {
    // storage_of has ruled out float data beside raw_data, so these values are added to an empty
    // field.
    const std::vector<float> values = raw_values<float>(blob);
    blob.mutable_data()->Add(values.begin(), values.end());
  }
  const std::int64_t held = blob.data_size();
  if (held != count)
    throw error(fmt::format("the blob holds {} value{}, its shape {} needs {}", held, held == 1 ? "" : "s",
                            shape_text(shape), count));
  // The old fields go only now, as the values and shape were taken from them above; leaving
  // double_data or raw_data would make storage_of refuse the blob next time as holding two kinds.
  blob.clear_double_data();
  blob.clear_raw_data();
  blob.clear_raw_data_type();
  blob.clear_diff();
  blob.clear_double_diff();
  blob.clear_num();
  blob.clear_channels();
  blob.clear_height();
  blob.clear_width();
  auto* dims = blob.mutable_shape()->mutable_dim();
  dims->Clear();
  dims->Add(shape.begin(), shape.end());
}

float half_to_float(std::uint16_t bits) {
  // Normal values get the hidden bit 0x400 and a scale of exponent - 25, the bias 15 plus the 10
  // mantissa bits: 0xC000 has exponent 16 and mantissa 0, so 1024 x 2^-9 is 2, negated to -2.
  const int sign = bits >> 15, exponent = (bits >> 10) & 0x1f, mantissa = bits & 0x3ff;
  float magnitude;
  if (exponent == 0) magnitude = std::ldexp(static_cast<float>(mantissa), -24);  // zero and subnormals
  else if (exponent == 31) magnitude = mantissa ? std::numeric_limits<float>::quiet_NaN() : std::numeric_limits<float>::infinity();
  else magnitude = std::ldexp(static_cast<float>(mantissa | 0x400), exponent - 25);
  return sign ? -magnitude : magnitude;
}

}  // namespace cls_pred::caffe
