// The .binaryproto mean reader: the forms Caffe writes (legacy dims or BlobShape, packed or
// unpacked, float or double data), files named by their ending, and broken files.
#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>

#include "caffe_writer/mean_file.h"
#include "caffe_writer/wire.h"
#include "cls_pred/network/blob_proto.h"
#include "cls_pred/network/mean_file.h"
#include "fixtures/error_of.h"
#include "fixtures/files.h"
#include "fixtures/shared_models.h"

using namespace cls_pred;
using fixtures::error_of;
namespace fs = std::filesystem;

namespace {

// Element (c, y, x) of a 3 x 2 x 4 test array.
std::vector<float> ramp(int channels = 3) {
  // Element (c, y, x) is at index (c * 2 + y) * 4 + x: (1, 0, 2) is at 10 and holds 10 * 0.5 - 3 =
  // 2. The values are all different, so a wrong order shows, and being halves they are exact in
  // both float and double.
  std::vector<float> v;
  for (int i = 0; i < channels * 8; ++i) v.push_back(0.5f * static_cast<float>(i) - 3.0f);
  return v;
}

template <typename T>
std::string little_endian(T value) {
  // memcpy copies the value's bytes in the host's own order, with no swapping.
  char b[sizeof(T)];
  std::memcpy(b, &value, sizeof(T));
  return std::string(b, sizeof(T));  // the hosts we build on are little-endian, as the files are
}

// The legacy dims 1 x 3 x 2 x 4 as Caffe's old writers give them.
caffe_writer::message legacy_dims(int channels = 3) {
  caffe_writer::message m;
  // Fields 1 to 4 are num, channels, height and width. With 3 channels the shape calls for 1 * 3 *
  // 2 * 4 = 24 values.
  m.add_varint(1, 1).add_varint(2, static_cast<std::uint64_t>(channels)).add_varint(3, 2).add_varint(4, 4);
  return m;
}

std::string unpacked_floats(const std::vector<float>& values) {
  std::string out;
  // Unpacked, every value carries its own tag: field 5 shifted by 3, plus wire type 5 for four
  // fixed bytes, which makes 45. Each value thus takes 5 bytes.
  for (float v : values) out += std::string(1, static_cast<char>((5 << 3) | 5)) + little_endian(v);
  return out;
}

std::string packed_doubles(const std::vector<float>& values) {
  std::string payload;
  for (float v : values) payload += little_endian(static_cast<double>(v));
  caffe_writer::message m;
  // Field 8 holds the double data. A packed field has the same wire form as a string, a tag, a
  // length and the bytes, so add_string can write it; 24 values give 192 bytes.
  m.add_string(8, payload);
  return m.bytes();
}

TEST(blob_proto, reads_the_forms_caffe_writes) {
  const std::vector<float> v = ramp();
  caffe_writer::message with_diff = legacy_dims();
  // The value 9 does not occur in the ramp, whose largest is 8.5, so any diff value taken for data
  // would show. The diff goes in before the data to check that the reader skips it and carries on.
  with_diff.add_packed_floats(6, std::vector<float>(24, 9.0f));  // diff: ignored
  with_diff.add_packed_floats(5, v);
  // Joining two serialized messages gives one valid message whose repeated fields run on. The
  // split case relies on this: runs of 5 and 19 values must come out as 24 in order.
  const struct {
    const char* what;
    std::string bytes;
  } cases[] = {
      {"legacy dims, packed floats", caffe_writer::blob_proto_float32({3, 2, 4}, v)},
      {"BlobShape 1 x 3 x 2 x 4", caffe_writer::blob_proto_float32({1, 3, 2, 4}, v, caffe_writer::blob_dims::shape)},
      {"BlobShape 3 x 2 x 4", caffe_writer::blob_proto_float32({3, 2, 4}, v, caffe_writer::blob_dims::shape)},
      {"unpacked floats", legacy_dims().bytes() + unpacked_floats(v)},
      {"packed doubles", legacy_dims().bytes() + packed_doubles(v)},
      {"data in two packed runs, diff skipped",
       legacy_dims().add_packed_floats(5, {v.begin(), v.begin() + 5}).bytes() +
           caffe_writer::message().add_packed_floats(5, {v.begin() + 5, v.end()}).bytes()},
      {"diff before data", with_diff.bytes()},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const npy_array a = parse_blob_proto(c.bytes, "m.binaryproto");
    EXPECT_EQ(a.channels, 3);
    EXPECT_EQ(a.height, 2);
    EXPECT_EQ(a.width, 4);
    // Widening a float to a double is exact, so the values are compared for equality, without a
    // tolerance.
    EXPECT_EQ(a.data, std::vector<double>(v.begin(), v.end()));
  }
  // A grey network's mean has one channel.
  const npy_array grey = parse_blob_proto(caffe_writer::blob_proto_float32({1, 2, 4}, ramp(1)), "g", 1);
  // The last argument asks for one channel; without it the reader takes three, as the broken cases
  // show.
  EXPECT_EQ(grey.channels, 1);
  EXPECT_EQ(grey.data.size(), 8u);
}

TEST(blob_proto, broken_blobs_are_errors_naming_the_file_and_the_fault) {
  const std::vector<float> v = ramp();
  const std::string good = caffe_writer::blob_proto_float32({3, 2, 4}, v);
  // Most cases break one thing and keep the rest consistent: the batch of two still holds 2 * 3 *
  // 1 * 4 = 24 values, so only its first dimension can be refused. In the number cut short, 0x81
  // has its top bit set, which promises another byte that never comes.
  const struct {
    const char* what;
    std::string bytes;
    std::string detail;
  } cases[] = {
      {"empty file", "", "got shape none"},
      {"cut inside the data", good.substr(0, good.size() - 7), "truncated or not a Caffe BlobProto"},
      {"cut inside a number", std::string("\x08\x81", 2), "truncated number"},
      {"not protobuf at all", "\xff\xd8\xff\xe0 JFIF", "not a Caffe BlobProto"},
      {"an .npy file", "\x93NUMPY\x01\x00v\x00{'descr': '<f4'", "not a Caffe BlobProto"},
      {"one channel where three are taken", caffe_writer::blob_proto_float32({1, 2, 4}, ramp(1)),
       "expected 3 channels (1 x 3 x height x width), got shape 1 x 1 x 2 x 4"},
      {"a batch of two", caffe_writer::blob_proto_float32({2, 3, 1, 4}, v), "1 x channels x height x width, got shape 2 x 3 x 1 x 4"},
      {"a zero side", caffe_writer::blob_proto_float32({1, 3, 0, 4}, {}), "empty or impossible shape 3 x 0 x 4"},
      {"too few values", legacy_dims().add_packed_floats(5, {v.begin(), v.end() - 1}).bytes(), "holds 23 values, its shape 3 x 2 x 4 needs 24"},
      {"no values", legacy_dims().bytes(), "holds 0 values"},
      {"float and double data", caffe_writer::blob_proto_float32({3, 2, 4}, v) + packed_doubles(v), "both float and double"},
      {"packed floats of an odd length", legacy_dims().add_string(5, "abcde").bytes(), "no multiple of 4"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const std::string message = error_of([&] { parse_blob_proto(c.bytes, "/models/x/mean.binaryproto"); });
    // Searching backwards from position 0 can match only at the very start, so this checks that
    // the message begins with the file's name.
    EXPECT_EQ(message.rfind("mean file '/models/x/mean.binaryproto': ", 0), 0u) << message;
    EXPECT_NE(message.find(c.detail), std::string::npos) << message;
  }
}

TEST(blob_proto, mean_files_are_read_by_their_ending) {
  fixtures::temp_dir dir("blob_proto");
  const std::vector<float> v = ramp();
  const std::string blob = caffe_writer::blob_proto_float32({3, 2, 4}, v);
  // The second name shows that upper and lower case do not matter in the ending.
  for (const char* name : {"mean.binaryproto", "MEAN.BinaryProto"}) {
    const npy_array a = read_mean(dir.write(name, blob).string());
    EXPECT_EQ(a.data, std::vector<double>(v.begin(), v.end())) << name;
  }
  // Any other name is read as an .npy file.
  const std::string as_npy = dir.write("mean.npy", blob).string();
  // The bytes are the same valid blob as above, so the name alone, not the content, chooses the
  // reader.
  EXPECT_NE(error_of([&] { read_mean(as_npy); }).find("not a NumPy .npy file"), std::string::npos);
  const std::string missing = (dir.path / "none.binaryproto").string();
  EXPECT_EQ(error_of([&] { read_mean(missing); }), "mean file '" + missing + "': does not exist");
}

TEST(blob_proto, the_writer_round_trips_a_real_mean_exactly) {
  std::string reason;
  if (!fixtures::have_shared(&reason)) GTEST_SKIP() << reason;
  fixtures::temp_dir dir("blob_proto_real");
  const npy_array npy = read_mean_file(fixtures::load_shared_model("cifar10_quick").mean_file);
  const std::string path = (dir.path / "mean.binaryproto").string();
  // The mean is held as doubles and is narrowed to float for writing. The exact comparison at the
  // end therefore holds only if every value fits a float without loss.
  caffe_writer::write_binaryproto(path, {npy.channels, npy.height, npy.width}, {npy.data.begin(), npy.data.end()});
  // The data takes 3 * 32 * 32 * 4 = 12288 bytes. The other 11 are four dims of 2 bytes each, one
  // tag byte for the data and 2 bytes for its length.
  EXPECT_EQ(fs::file_size(path), 12299u);  // the size of the deepNDF file this mean came from
  const npy_array back = read_mean(path);
  EXPECT_EQ(back.height, 32);
  EXPECT_EQ(back.width, 32);
  EXPECT_EQ(back.data, npy.data);
}

}  // namespace
