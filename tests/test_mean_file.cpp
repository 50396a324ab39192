// The .npy mean file reader: every supported layout and dtype, broken files, per-channel means.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>

#include "cls_pred/errors.h"
#include "cls_pred/network/mean_file.h"
#include "fixtures/files.h"

using namespace cls_pred;

namespace {

// An .npy file as NumPy writes it: magic, version, little-endian header length, the dict padded
// with spaces to a multiple of 64 bytes and ended by a newline, then the data.
std::string npy(const std::string& dict, const std::string& data, int major = 1) {
  // Versions 2 and 3 store the header length in four bytes rather than two, so the fixed part
  // grows from 10 to 12 bytes.
  const std::size_t preamble = major == 1 ? 10 : 12;
  std::string header = dict;
  // The 1 counts the closing newline. A 62-byte dict in version 1 gives 10 + 62 + 1 = 73, so 55
  // spaces bring the data to offset 128. The outer % 64 turns a padding of 64 into 0 when the size
  // already fits.
  header += std::string((64 - (preamble + header.size() + 1) % 64) % 64, ' ') + "\n";
  std::string out = "\x93NUMPY";
  out += static_cast<char>(major);
  // The minor version is appended as a char, because a zero byte inside a string literal would end
  // it.
  out += '\0';
  // Writes two or four length bytes, lowest first: a 118-byte header (0x76) in version 1 becomes
  // 76 00.
  for (std::size_t i = 0; i < preamble - 8; ++i) out += static_cast<char>((header.size() >> (8 * i)) & 0xff);
  return out + header + data;
}

// Turns the values into the raw bytes of dtype T. The bytes come out in host order and are
// reversed on request, so the "<" and ">" labels used by the tests hold on a little-endian host.
template <typename T>
std::string encode(const std::vector<double>& values, bool big_endian) {
  std::string out;
  for (double v : values) {
    const T t = static_cast<T>(v);
    char b[sizeof(T)];
    std::memcpy(b, &t, sizeof(T));
    // One-byte types pass through unchanged, since sizeof(T) / 2 is 0 and the loop does not run.
    if (big_endian)
      for (std::size_t i = 0; i < sizeof(T) / 2; ++i) std::swap(b[i], b[sizeof(T) - 1 - i]);
    out.append(b, sizeof(T));
  }
  return out;
}

// The shape is pasted in as text, which lets the failure cases pass shapes of any rank or size.
std::string dict(const std::string& descr, bool fortran, const std::string& shape) {
  return "{'descr': '" + descr + "', 'fortran_order': " + (fortran ? "True" : "False") + ", 'shape': " + shape +
         ", }";
}

// Element (c, y, x) of the 3 x 2 x 4 test array, distinct and small enough for every dtype.
double element(int c, int y, int x) { return c * 20 + y * 5 + x; }

// Lists the elements in file order. C order varies x fastest (0, 1, 2, 3, 5, ...), Fortran order
// varies c fastest (0, 20, 40, 5, 25, ...).
std::vector<double> values_in(bool fortran) {
  std::vector<double> v;
  if (fortran) {
    for (int x = 0; x < 4; ++x)
      for (int y = 0; y < 2; ++y)
        for (int c = 0; c < 3; ++c) v.push_back(element(c, y, x));
  } else {
    for (int c = 0; c < 3; ++c)
      for (int y = 0; y < 2; ++y)
        for (int x = 0; x < 4; ++x) v.push_back(element(c, y, x));
  }
  return v;
}

TEST(mean_file, reads_every_dtype_byte_order_layout_and_version) {
  const std::vector<std::pair<std::string, std::function<std::string(const std::vector<double>&, bool)>>> dtypes = {
      {"f4", encode<float>},         {"f8", encode<double>},        {"u1", encode<std::uint8_t>},
      {"i1", encode<std::int8_t>},   {"i2", encode<std::int16_t>},  {"u2", encode<std::uint16_t>},
      {"i4", encode<std::int32_t>},  {"u4", encode<std::uint32_t>}, {"i8", encode<std::int64_t>},
      {"u8", encode<std::uint64_t>}};
  for (const auto& [code, enc] : dtypes)
    for (bool big : {false, true})
      for (bool fortran : {false, true})
        for (int major : {1, 2, 3}) {
          // One-byte dtypes have no byte order and are marked "|"; for them both values of big
          // produce the same file.
          const std::string order = code[1] == '1' ? "|" : (big ? ">" : "<");
          SCOPED_TRACE(order + code + (fortran ? " Fortran" : " C") + " v" + std::to_string(major));
          const npy_array a =
              parse_mean_file(npy(dict(order + code, fortran, "(3, 2, 4)"), enc(values_in(fortran), big), major), "m.npy");
          ASSERT_EQ(a.channels, 3);
          ASSERT_EQ(a.height, 2);
          ASSERT_EQ(a.width, 4);
          // The reader must return C order whatever the file's layout, so a single index formula
          // serves both. Element (1, 1, 2) sits at (1 * 2 + 1) * 4 + 2 = 14 and must be 27.
          for (int c = 0; c < 3; ++c)
            for (int y = 0; y < 2; ++y)
              for (int x = 0; x < 4; ++x) ASSERT_EQ(a.data[(c * 2 + y) * 4 + x], element(c, y, x));
        }
}

TEST(mean_file, reads_half_floats_and_booleans) {
  // 1, -2, 0.5, 65504 (largest half), 2^-24 (smallest subnormal), 0
  const std::uint16_t halves[] = {0x3C00, 0xC000, 0x3800, 0x7BFF, 0x0001, 0x0000};
  std::string data(reinterpret_cast<const char*>(halves), sizeof halves);
  npy_array a = parse_mean_file(npy(dict("<f2", false, "(3, 1, 2)"), data), "h.npy");
  // Exact comparison is right here, as a double can hold each half-precision value without
  // rounding.
  EXPECT_EQ(a.data, (std::vector<double>{1, -2, 0.5, 65504, std::ldexp(1.0, -24), 0}));

  // The explicit length 3 keeps the zero byte; built from the pointer alone, the string would end
  // after the first byte.
  a = parse_mean_file(npy(dict("|b1", false, "(3, 1, 1)"), std::string("\x01\x00\x01", 3)), "b.npy");
  EXPECT_EQ(a.data, (std::vector<double>{1, 0, 1}));
}

TEST(mean_file, header_is_read_as_a_python_dict_literal) {
  const std::string data = encode<float>(values_in(false), false);
  // Each header describes the same array, so the same data must decode to the same values. The
  // variants change quoting, key order, spacing and trailing commas, and add long suffixes, a list
  // as shape and an extra key.
  for (const std::string& d : {
           std::string("{\"shape\": (3, 2, 4), \"fortran_order\": False, \"descr\": \"<f4\"}"),
           std::string("{ 'descr' : '<f4' ,'fortran_order':False,'shape':( 3 ,2 , 4 , ) , }"),
           std::string("{'descr': '<f4', 'fortran_order': False, 'shape': (3L, 2L, 4L), }"),  // Python 2 writers
           std::string("{'descr': '<f4', 'fortran_order': False, 'shape': [3, 2, 4], 'extra': None}"),
       }) {
    SCOPED_TRACE(d);
    EXPECT_EQ(parse_mean_file(npy(d, data), "m.npy").data, values_in(false));
  }
}

TEST(mean_file, broken_files_are_errors_naming_the_file_and_the_fault) {
  const std::string f4 = encode<float>(values_in(false), false);
  const std::string good = npy(dict("<f4", false, "(3, 2, 4)"), f4);
  // Byte 6 is the major version and byte 7 the minor one, so each copy differs from the good file
  // in one byte.
  std::string v11 = good, v40 = good;
  v11[7] = 1;
  v40[6] = 4;
  // Shapes (24,), (3, 2, 2, 2) and (2, 4, 3) also hold 24 elements, so the byte count fits and
  // only the shape check can refuse them. '<c8' would need 192 bytes but gets 96, so the dtype
  // fault has to be reported before the missing data. In the last case 3 * 2^62 * 4 is 3 * 2^64,
  // which wraps to 0 in 64 bits; a plain product would take the data for sufficient.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"", "bad magic"},
      {"\x89PNG\r\n\x1a\n", "bad magic"},
      {good.substr(0, 7), "truncated header"},
      {good.substr(0, 9), "truncated header"},
      {good.substr(0, 40), "truncated header"},
      {v11, "unknown .npy version 1.1"},
      {v40, "unknown .npy version 4.0"},
      {npy("[1, 2]", f4), "header is not a dict"},
      {npy("{'descr': '<f4', 'fortran_order': False, 'shape': (3, 2, 4)", f4), "not a valid dict literal"},
      {npy("{'descr': '<f4', 'fortran_order': Nope, 'shape': (3, 2, 4)}", f4), "not a valid dict literal"},
      {npy("{'descr': '<f4', 'fortran_order': False}", f4), "no 'shape'"},
      {npy(dict("<f4", false, "(24,)"), f4), "got shape (24,)"},
      {npy(dict("<f4", false, "(3, 2, 2, 2)"), f4), "3-D"},
      {npy(dict("<f4", false, "(2, 4, 3)"), f4), "3 channels first"},
      {npy(dict("<f4", false, "(3, 0, 4)"), ""), "empty"},
      {npy(dict("<c8", false, "(3, 2, 4)"), f4), "unsupported dtype '<c8'"},
      {npy(dict("<U1", false, "(3, 2, 4)"), f4), "unsupported dtype"},
      {npy(dict("|O", false, "(3, 2, 4)"), f4), "object arrays"},
      {npy("{'descr': [('a', '<f4')], 'fortran_order': False, 'shape': (3, 2, 4)}", f4), "structured"},
      {npy(dict("<f4", false, "(3, 2, 4)"), f4.substr(0, f4.size() - 1)), "truncated data"},
      {npy(dict("<f8", false, "(3, 2, 4)"), f4), "truncated data"},
      {npy(dict("<f4", false, "(3, 4611686018427387904, 4)"), f4), "truncated data"},
  };
  for (const auto& [bytes, fault] : cases) {
    SCOPED_TRACE(fault);
    try {
      // The path is never opened here; the parser gets the bytes directly and needs the name for
      // its messages.
      parse_mean_file(bytes, "/some/where/mean.npy");
      ADD_FAILURE() << "no error";
    } catch (const error& e) {
      EXPECT_NE(std::string(e.what()).find("mean file '/some/where/mean.npy': "), std::string::npos) << e.what();
      EXPECT_NE(std::string(e.what()).find(fault), std::string::npos) << e.what();
    }
  }
}

TEST(mean_file, channel_means_average_rows_then_columns) {
  npy_array a;
  a.channels = 3;
  a.height = 10;
  a.width = 20;
  a.data.assign(3 * 10 * 20, 0.0);
  // The array is filled by hand, without the parser. Planes follow each other every 10 * 20 = 200
  // values, hence the offsets 200 and 400 below.
  for (int i = 0; i < 200; ++i) a.data[i] = i;  // plane 0 holds 0 .. 199
  for (int i = 0; i < 200; ++i) a.data[200 + i] = 7;
  // i % 20 is the column, so each row averages (10 * 1 + 10 * 3) / 20 = 2.
  for (int i = 0; i < 200; ++i) a.data[400 + i] = (i % 20) < 10 ? 1 : 3;  // left half 1, right half 3
  const cv::Vec3d m = channel_means(a);
  EXPECT_DOUBLE_EQ(m[0], 99.5);
  EXPECT_DOUBLE_EQ(m[1], 7);
  EXPECT_DOUBLE_EQ(m[2], 2);
}

TEST(mean_file, reads_files_from_disk_and_names_missing_ones) {
  // The real CIFAR-10 mean, whose per-channel means its SOURCE.md states.
  const std::string real = std::string(CLS_PRED_SHARED_DIR) + "/models/cifar10_quick_bgr/mean.npy";
  // Without the shared model file this part is passed over and the error checks below still run.
  if (std::filesystem::exists(real)) {
    const cv::Vec3d m = channel_means(read_mean_file(real));
    EXPECT_NEAR(m[0], 113.862839, 1e-5);
    EXPECT_NEAR(m[1], 122.933022, 1e-5);
    EXPECT_NEAR(m[2], 125.268845, 1e-5);
  }
  const std::string dir = std::filesystem::temp_directory_path().string();
  // The inner catch checks the message and rethrows, so that EXPECT_THROW can still check the
  // type.
  EXPECT_THROW(
      {
        try {
          read_mean_file(dir + "/cls_pred_no_such_mean.npy");
        } catch (const error& e) {
          EXPECT_EQ(std::string(e.what()), "mean file '" + dir + "/cls_pred_no_such_mean.npy': does not exist");
          throw;
        }
      },
      error);
  // A path that exists but is a directory must fail with the same error type.
  EXPECT_THROW(read_mean_file(dir), error);
}

// NumPy itself, where installed, writes the files: other versions, orders and dtypes than ours.
TEST(mean_file, agrees_with_numpy_on_files_it_writes) {
  if (std::system("/usr/bin/python3 -c 'import numpy' >/dev/null 2>&1") != 0) GTEST_SKIP() << "no NumPy for /usr/bin/python3";
  const fixtures::temp_dir tmp("npy");
  const auto& dir = tmp.path;
  // Each case is a name, an array and a format version, where None leaves the choice to NumPy. The
  // means are taken over rows, then columns, as channel_means does, and repr prints enough digits
  // for the double to be read back exactly. Each file is closed before its line is printed, so it
  // is complete once the name arrives.
  const std::string script = R"(
import sys, numpy as np
d = sys.argv[1]
rng = np.random.default_rng(7)
base = rng.uniform(0, 255, size=(3, 9, 11))
cases = [('f8_c', base, None), ('f4_f', np.asfortranarray(base.astype('<f4')), None),
         ('f8_be', base.astype('>f8'), None), ('u1', base.astype('u1'), None),
         ('i8_be_f', np.asfortranarray(base.astype('>i8')), None), ('f2', base.astype('<f2'), None),
         ('f4_v2', base.astype('<f4'), (2, 0)), ('f8_v3', base, (3, 0))]
for name, a, version in cases:
    with open(f'{d}/{name}.npy', 'wb') as f:
        np.lib.format.write_array(f, a, version=version)
    m = a.astype(np.float64).mean(axis=1).mean(axis=1)
    print(name, *[repr(float(v)) for v in m])
)";
  // The temporary stream is destroyed at the end of this statement, which flushes and closes the
  // script before Python starts.
  std::ofstream((dir / "write.py").string()) << script;
  const std::string cmd = "/usr/bin/python3 " + (dir / "write.py").string() + " " + dir.string();
  FILE* p = ::popen(cmd.c_str(), "r");
  ASSERT_NE(p, nullptr);
  char name[64];
  double m0, m1, m2;
  int checked = 0;
  // The width 63 leaves room for the terminator in name. The loop stops at end of output or at the
  // first line that does not give all four fields.
  while (std::fscanf(p, "%63s %lf %lf %lf", name, &m0, &m1, &m2) == 4) {
    SCOPED_TRACE(name);
    const cv::Vec3d m = channel_means(read_mean_file((dir / (std::string(name) + ".npy")).string()));
    // The tolerance is relative, about 1.3e-7 for a mean near 127; it needs positive means, which
    // values drawn from 0 to 255 give.
    EXPECT_NEAR(m[0], m0, 1e-9 * m0);
    EXPECT_NEAR(m[1], m1, 1e-9 * m1);
    EXPECT_NEAR(m[2], m2, 1e-9 * m2);
    ++checked;
  }
  // A script that dies midway shows up as a nonzero exit status, and the count below catches a
  // loop that ended early.
  EXPECT_EQ(::pclose(p), 0);
  EXPECT_EQ(checked, 8);
}

}  // namespace
