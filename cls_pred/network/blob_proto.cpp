/*
 * Turns the bytes of a mean file into an npy_array by checking them in stages: size, wire format,
 * protobuf parse, shape, then number of values. Each failure goes through one lambda that prefixes
 * the file's name, and the array is filled only after all checks have passed.
 */
#include "cls_pred/network/blob_proto.h"

#include <cstdint>
#include <limits>
#include <vector>

#include <fmt/format.h>

#include "cls_pred/caffe/blob.h"
#include "cls_pred/caffe/caffe.pb.h"
#include "cls_pred/caffe/wire_check.h"
#include "cls_pred/errors.h"

namespace cls_pred {

npy_array parse_blob_proto(std::string_view bytes, const std::string& name, int channels) {
  const auto fail = [&](const std::string& what) { throw error(fmt::format("mean file '{}': {}", name, what)); };
  if (bytes.size() > static_cast<std::size_t>(std::numeric_limits<int>::max()))
    fail(fmt::format("is {} bytes, more than the 2 GiB a protobuf message may have", bytes.size()));
  // Runs before the parse because ParseFromArray only returns a bool, while this check yields the
  // field path and byte offset for the message.
  if (const caffe::wire_fault f = caffe::check_wire(bytes, *caffe_pb::BlobProto::descriptor()))
    fail(fmt::format("truncated or not a Caffe BlobProto ({}{} at byte {})", f.path.empty() ? "" : f.path + ": ", f.what, f.at));
  caffe_pb::BlobProto blob;
  if (!blob.ParseFromArray(bytes.data(), static_cast<int>(bytes.size()))) fail("truncated or not a Caffe BlobProto");

  const std::vector<std::int64_t> given = caffe::blob_shape(blob);  // the shape as the file states it
  std::vector<std::int64_t> dims = given;
  // Only a leading 1 is dropped: 1 x 3 x 4 x 5 becomes 3 x 4 x 5, while 2 x 3 x 4 x 5 keeps four
  // dimensions and is refused below.
  if (dims.size() == 4 && dims[0] == 1) dims.erase(dims.begin());
  if (dims.size() != 3) fail("expected a blob of 1 x channels x height x width, got shape " + caffe::shape_text(given));
  if (dims[0] != channels)
    fail(fmt::format("expected {0} channel{1} (1 x {0} x height x width), got shape {2}", channels,
                     channels == 1 ? "" : "s", caffe::shape_text(given)));
  // Keeps the int casts of height and width below lossless, and their product within 64 bits.
  for (const auto d : dims)
    if (d <= 0 || d > std::numeric_limits<int>::max())
      fail("the blob has an empty or impossible shape " + caffe::shape_text(dims));
  std::vector<double> values;
  try {
    values = caffe::blob_values(blob);
  } catch (const error& e) {
    fail(e.what());
  }
  const auto count = static_cast<unsigned long long>(dims[1]) * static_cast<unsigned long long>(dims[2]);
  // Divides instead of multiplying by channels, so a huge shape cannot wrap around and match. For
  // 3 x 2 x 2, count is 4: 12 values pass, 13 also divide to 4 but leave remainder 1 and fail.
  if (values.size() / static_cast<unsigned long long>(channels) != count || values.size() % channels)
    fail(fmt::format("the blob holds {} values, its shape {} needs {}", values.size(), caffe::shape_text(dims),
                     count * static_cast<unsigned long long>(channels)));

  npy_array a;
  a.channels = channels;
  a.height = static_cast<int>(dims[1]);
  a.width = static_cast<int>(dims[2]);
  a.data = std::move(values);
  return a;
}

}  // namespace cls_pred
