/*
 * Builds the bytes of mean files in memory and then writes them out: npy_float32 lays out a NumPy
 * header and float data by hand, and blob_proto_float32 goes through the wire-format message
 * class. Both first check that the product of the dimensions equals the number of values, so a
 * mismatch throws before a file is opened. The two write functions pass the finished bytes to a
 * shared helper.
 */
#include "caffe_writer/mean_file.h"

#include "caffe_writer/wire.h"

#include <cstring>
#include <fstream>
#include <stdexcept>

namespace caffe_writer {

std::string npy_float32(const std::vector<std::int64_t>& shape, const std::vector<float>& data) {
  std::string dims;
  std::int64_t count = 1;
  for (auto d : shape) {
    dims += std::to_string(d) + ", ";
    count *= d;
  }
  // With two or more dimensions the trailing ", " goes; with one it stays, because "(5, )" is a
  // Python tuple while "(5)" is a plain number.
  if (shape.size() > 1) dims.erase(dims.size() - 2);
  if (count != static_cast<std::int64_t>(data.size()))
    throw std::invalid_argument("caffe_writer: .npy data does not match its shape");
  std::string header = "{'descr': '<f4', 'fortran_order': False, 'shape': (" + dims + "), }";
  // The header, with its newline, pads the preamble to a multiple of 64 bytes.
  const std::size_t preamble = 10;
  // For shape 3 x 2 x 2 the dictionary text has 62 characters: (10 + 62) % 64 is 8, so 55 spaces
  // and the newline make a header of 118, and the data starts at byte 128.
  header += std::string(63 - (preamble + header.size()) % 64, ' ') + "\n";
  // The length is given explicitly because the literal holds a zero byte, which would otherwise
  // end the string early.
  std::string out("\x93NUMPY\x01\x00", 8);
  out.push_back(static_cast<char>(header.size() & 0xff));
  out.push_back(static_cast<char>(header.size() >> 8));
  out += header;
  for (float v : data) {
    std::uint32_t bits;
    std::memcpy(&bits, &v, sizeof bits);
    // Shifting out the low byte first gives little-endian data whatever the byte order of the
    // host.
    for (int shift = 0; shift < 32; shift += 8) out.push_back(static_cast<char>((bits >> shift) & 0xff));
  }
  return out;
}

namespace {

void write_file(const std::string& path, const std::string& bytes) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  // Closing flushes the buffer, so the check below also sees a write that fails this late.
  out.close();
  if (!out) throw std::runtime_error("caffe_writer: cannot write " + path);
}

}  // namespace

void write_npy(const std::string& path, const std::vector<std::int64_t>& shape, const std::vector<float>& data) {
  write_file(path, npy_float32(shape, data));
}

std::string blob_proto_float32(const std::vector<std::int64_t>& shape, const std::vector<float>& data, blob_dims dims) {
  std::int64_t count = 1;
  for (auto d : shape) count *= d;
  if (count != static_cast<std::int64_t>(data.size()))
    throw std::invalid_argument("caffe_writer: BlobProto data does not match its shape");
  // BlobProto fields (caffe.proto): num 1, channels 2, height 3, width 4, data 5, shape 7.
  message blob;
  if (dims == blob_dims::legacy) {
    if (shape.size() != 3 && shape.size() != 4)
      throw std::invalid_argument("caffe_writer: the legacy BlobProto fields need 3 or 4 dimensions");
    std::vector<std::int64_t> nchw = shape;
    // A 3 x H x W shape becomes 1 x 3 x H x W, so index i maps to field i + 1 for both accepted
    // lengths.
    if (nchw.size() == 3) nchw.insert(nchw.begin(), 1);
    for (int i = 0; i < 4; ++i) blob.add_varint(i + 1, static_cast<std::uint64_t>(nchw[i]));
  } else {
    blob.add_message(7, message().add_packed_int64(1, shape));
  }
  blob.add_packed_floats(5, data);
  return blob.bytes();
}

void write_binaryproto(const std::string& path, const std::vector<std::int64_t>& shape, const std::vector<float>& data,
                       blob_dims dims) {
  write_file(path, blob_proto_float32(shape, data, dims));
}

}  // namespace caffe_writer
