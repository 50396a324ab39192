#pragma once
/// Caffe's blobs (BlobProto) in the forms the format has had, read to one.
#include <cstdint>
#include <string>
#include <vector>

#include "cls_pred/caffe/caffe.pb.h"

namespace cls_pred::caffe {

/// The shape a blob states: its `shape`, else the legacy num, channels, height and width as a
/// 4-D shape, else none (empty).
std::vector<std::int64_t> blob_shape(const caffe_pb::BlobProto& blob);

/// "20 x 1 x 5 x 5", or "none".
std::string shape_text(const std::vector<std::int64_t>& shape);

/// The number of values `shape` holds. A negative dimension, or more values than Caffe's blobs
/// hold (2^31 - 1), is an error saying so.
std::int64_t shape_count(const std::vector<std::int64_t>& shape);

/// The blob's values in double precision, from whichever of `data`, `double_data` and
/// `raw_data` (float, double or half precision, little-endian) holds them; more than one of
/// them is an error.
std::vector<double> blob_values(const caffe_pb::BlobProto& blob);

/// Rewrites `blob` to float `data` with a `shape`, the one form consumers read: the legacy
/// dimensions become the shape, double and raw values become floats, diffs are dropped. The
/// values must fill the shape exactly. Errors (cls_pred::error) say what is wrong, without a
/// file name: the caller adds that.
void normalise_blob(caffe_pb::BlobProto& blob);

/// The value of the IEEE 754 half-precision number with the bits `bits`.
float half_to_float(std::uint16_t bits);

}  // namespace cls_pred::caffe
