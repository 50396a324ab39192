#pragma once
/// Writes a NumPy .npy mean file (format 1.0, little-endian float32, C order).
#include <cstdint>
#include <string>
#include <vector>

namespace caffe_writer {

/// The bytes of an .npy file holding `data` with `shape` (e.g. 3 x H x W).
std::string npy_float32(const std::vector<std::int64_t>& shape, const std::vector<float>& data);

/// Writes npy_float32 to `path`; throws std::runtime_error naming a file that cannot be written.
void write_npy(const std::string& path, const std::vector<std::int64_t>& shape, const std::vector<float>& data);

}  // namespace caffe_writer
