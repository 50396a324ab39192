#pragma once
/// Writes mean files: NumPy .npy (format 1.0, little-endian float32, C order) and Caffe's
/// .binaryproto (a serialized BlobProto with packed float data).
#include <cstdint>
#include <string>
#include <vector>

namespace caffe_writer {

/// The bytes of an .npy file holding `data` with `shape` (e.g. 3 x H x W).
std::string npy_float32(const std::vector<std::int64_t>& shape, const std::vector<float>& data);

/// Writes npy_float32 to `path`; throws std::runtime_error naming a file that cannot be written.
void write_npy(const std::string& path, const std::vector<std::int64_t>& shape, const std::vector<float>& data);

/// How a BlobProto states its shape.
enum class blob_dims {
  legacy,  ///< num, channels, height, width (what Caffe's compute_image_mean writes)
  shape,   ///< the BlobShape message of newer versions
};

/// The bytes of a BlobProto holding `data` with `shape` (N x C x H x W, or C x H x W with N = 1
/// for the legacy fields).
std::string blob_proto_float32(const std::vector<std::int64_t>& shape, const std::vector<float>& data,
                               blob_dims dims = blob_dims::legacy);

/// Writes blob_proto_float32 to `path`; throws std::runtime_error naming a file that cannot be written.
void write_binaryproto(const std::string& path, const std::vector<std::int64_t>& shape, const std::vector<float>& data,
                       blob_dims dims = blob_dims::legacy);

}  // namespace caffe_writer
