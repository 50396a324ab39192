// The tiny Caffe model writer: files it writes load in OpenCV dnn and compute what their weights say.
#include <cmath>
#include <filesystem>
#include <numeric>

#include <gtest/gtest.h>
#include <opencv2/dnn.hpp>

#include "caffe_writer/network.h"
#include "caffe_writer/wire.h"
#include "fixtures/files.h"

namespace fs = std::filesystem;
using caffe_writer::network;

namespace {

// A temporary directory plus a round trip: `load` writes the network's two files into it and reads
// them back through OpenCV, so the tests judge the written bytes and not the writer's state in
// memory. A second `load` on the same object overwrites the first one's files.
struct model_files : fixtures::temp_dir {
  model_files() : temp_dir("caffe_writer") {}
  cv::dnn::Net load(const network& n) const {
    n.write((path / "m.prototxt").string(), (path / "m.caffemodel").string());
    auto net = cv::dnn::readNetFromCaffe((path / "m.prototxt").string(), (path / "m.caffemodel").string());
    // Backend and target are fixed so that the numbers do not depend on what OpenCV would choose
    // on a given machine.
    net.setPreferableBackend(cv::dnn::DNN_BACKEND_OPENCV);
    net.setPreferableTarget(cv::dnn::DNN_TARGET_CPU);
    return net;
  }
};

// `values` must hold exactly as many floats as the shape's product, since the copy does not check:
// fewer leave the rest unset, more run past the matrix.
cv::Mat blob(std::vector<int> shape, std::vector<float> values) {
  cv::Mat b(static_cast<int>(shape.size()), shape.data(), CV_32F);
  std::copy(values.begin(), values.end(), b.ptr<float>());
  return b;
}

std::vector<float> values(const cv::Mat& m) {
  // A matrix that is a view may have gaps between its rows. clone() packs it, so that total()
  // floats can be read from one pointer.
  cv::Mat c = m.isContinuous() ? m : m.clone();
  return {c.ptr<float>(), c.ptr<float>() + c.total()};
}

TEST(caffe_writer_wire, encodes_varints_and_packed_fields) {
  using caffe_writer::message;
  // 300 is 2 * 128 + 44: the low 7 bits come first with the continuation bit set, 0xac, then 2.
  EXPECT_EQ(message().add_varint(1, 300).bytes(), std::string("\x08\xac\x02", 3));
  // A field number above 15 needs a longer tag: 150 * 8 + 0 = 1200 = 9 * 128 + 48, written as 0xb0
  // 0x09.
  EXPECT_EQ(message().add_varint(150, 1).bytes(), std::string("\xb0\x09\x01", 3));
  EXPECT_EQ(message().add_packed_floats(5, {1.0f}).bytes(), std::string("\x2a\x04\x00\x00\x80\x3f", 6));
  // The length 3 counts bytes, not numbers: 3 takes one byte and 270 takes two.
  EXPECT_EQ(message().add_packed_int64(1, {3, 270}).bytes(), std::string("\x0a\x03\x03\x8e\x02", 5));
}

TEST(caffe_writer, inner_product_and_softmax_give_known_probabilities) {
  // 2 classes over a 1 x 3 x 2 x 2 input: class 0 sums channel 0, class 1 sums channel 2.
  std::vector<float> w(2 * 12, 0.0f);
  // Each class has a row of 12 weights, 4 per channel, so channel 2 of class 1 starts at 12 + 8.
  // The nines in channel 1 would show up at once if a weight landed there.
  for (int i = 0; i < 4; ++i) w[i] = 1.0f, w[12 + 8 + i] = 1.0f;
  const std::vector<float> input = {0.1f, 0.2f, 0.3f, 0.4f, 9, 9, 9, 9, 0.5f, 0.5f, 0.5f, 0.5f};
  // The logits are 1.25 and 1.5, so p0 = 1 / (1 + e^0.25), about 0.438.
  const double l0 = 1.0 + 0.25, l1 = 2.0 - 0.5;  // logits with bias {0.25, -0.5}
  const double p0 = 1.0 / (1.0 + std::exp(l1 - l0));
  for (auto style : {caffe_writer::input_style::input_layer, caffe_writer::input_style::input_fields}) {
    model_files files;
    network n({1, 3, 2, 2}, "data", style);
    n.add_inner_product("ip", 2, w, {0.25f, -0.5f}).add_softmax();
    auto net = files.load(n);
    net.setInput(blob({1, 3, 2, 2}, input), "data");
    auto prob = values(net.forward("prob"));
    ASSERT_EQ(prob.size(), 2u);
    EXPECT_NEAR(prob[0], p0, 1e-6);
    EXPECT_NEAR(prob[1], 1.0 - p0, 1e-6);
  }
}

TEST(caffe_writer, mean_subtracted_input_gives_expected_logits) {
  // Each output averages one channel of the mean-subtracted image: 110-104, 120-117, 130-123.
  model_files files;
  std::vector<float> w(3 * 3 * 4, 0.0f);
  for (int c = 0; c < 3; ++c)
    for (int i = 0; i < 4; ++i) w[c * 12 + c * 4 + i] = 0.25f;
  network n({1, 3, 2, 2});
  n.add_inner_product("ip", 3, w);
  auto net = files.load(n);
  cv::Mat image(2, 2, CV_8UC3, cv::Scalar(110, 120, 130));
  // The swap flag is false, so the channels keep their order and each mean meets the value it is
  // meant for; the empty size keeps the image at 2 x 2.
  net.setInput(cv::dnn::blobFromImage(image, 1.0, cv::Size(), cv::Scalar(104, 117, 123), false, false), "data");
  auto logits = values(net.forward("ip"));
  ASSERT_EQ(logits.size(), 3u);
  EXPECT_NEAR(logits[0], 6, 1e-5);
  EXPECT_NEAR(logits[1], 3, 1e-5);
  EXPECT_NEAR(logits[2], 7, 1e-5);
}

TEST(caffe_writer, convolution_relu_and_pooling_follow_their_parameters) {
  // 1 x 1 x 5 x 5 input 0..24; conv 3x3 stride 2 pad 1: filter 0 sums the window, filter 1 is minus
  // the centre plus 20. ReLU, then MAX 2x2 stride 2 over the 3x3 map (Caffe rounds up to 2x2).
  model_files files;
  std::vector<float> w(2 * 9, 1.0f);
  std::fill(w.begin() + 9, w.end(), 0.0f);
  w[9 + 4] = -1.0f;
  network n({1, 1, 5, 5});
  n.add_convolution("conv", 2, 3, 2, 1, w, {0.0f, 20.0f}).add_relu("relu").add_pooling("pool", caffe_writer::pool_method::max, 2, 2);
  // The shape leaves out the batch: 2 channels, then (5 + 2 - 3) / 2 + 1 = 3 a side after the
  // convolution, and (3 - 2) / 2 rounded up + 1 = 2 after pooling.
  EXPECT_EQ(n.output_shape(), (std::vector<std::int64_t>{2, 2, 2}));
  auto net = files.load(n);
  std::vector<float> input(25);
  std::iota(input.begin(), input.end(), 0.0f);
  net.setInput(blob({1, 1, 5, 5}, input), "data");
  std::vector<cv::Mat> outs;
  net.forward(outs, std::vector<cv::String>{"relu", "pool"});

  // Reads 0 outside the image, which is what padding supplies. The first window therefore sums 0 +
  // 1 + 5 + 6 = 12.
  auto at = [&](int y, int x) { return (y < 0 || y > 4 || x < 0 || x > 4) ? 0.0f : input[y * 5 + x]; };
  std::vector<float> conv(2 * 9);
  for (int oy = 0; oy < 3; ++oy)
    for (int ox = 0; ox < 3; ++ox) {
      float sum = 0;
      for (int ky = -1; ky <= 1; ++ky)
        for (int kx = -1; kx <= 1; ++kx) sum += at(2 * oy + ky, 2 * ox + kx);
      conv[oy * 3 + ox] = sum;
      // At the last position the centre is 24, and 20 - 24 = -4 becomes 0, so the ReLU has
      // something to cut. Filter 0 sums values that are not negative and passes unchanged.
      conv[9 + oy * 3 + ox] = std::max(0.0f, 20.0f - at(2 * oy, 2 * ox));
    }
  auto relu = values(outs[0]);
  ASSERT_EQ(relu.size(), conv.size());
  for (std::size_t i = 0; i < conv.size(); ++i) EXPECT_NEAR(relu[i], conv[i], 1e-4) << i;
  std::vector<float> pooled(8);
  for (int c = 0; c < 2; ++c)
    for (int py = 0; py < 2; ++py)
      for (int px = 0; px < 2; ++px) {
        float m = -1e9f;
        // The bound of 3 clips windows that hang over the edge: the second one starts at 2 and
        // covers that row alone.
        for (int y = 2 * py; y < std::min(3, 2 * py + 2); ++y)
          for (int x = 2 * px; x < std::min(3, 2 * px + 2); ++x) m = std::max(m, conv[c * 9 + y * 3 + x]);
        pooled[c * 4 + py * 2 + px] = m;
      }
  // The values are small whole numbers, which floats hold exactly, so this can compare without a
  // tolerance.
  EXPECT_EQ(values(outs[1]), pooled);
}

TEST(caffe_writer, average_pooling) {
  model_files files;
  network n({1, 1, 4, 4});
  n.add_pooling("pool", caffe_writer::pool_method::ave, 2, 2);
  auto net = files.load(n);
  std::vector<float> input(16);
  std::iota(input.begin(), input.end(), 0.0f);
  net.setInput(blob({1, 1, 4, 4}, input), "data");
  // The first window holds 0, 1, 4 and 5, whose mean is 2.5.
  EXPECT_EQ(values(net.forward("pool")), (std::vector<float>{2.5f, 4.5f, 10.5f, 12.5f}));
}

TEST(caffe_writer, rejects_weights_that_do_not_fit) {
  network n({1, 3, 2, 2});
  // Two outputs over 3 * 2 * 2 = 12 inputs need 24 weights, and 22 are given.
  EXPECT_THROW(n.add_inner_product("ip", 2, std::vector<float>(2 * 11)), std::invalid_argument);
  // The 27 weights are the right number for one 3 x 3 filter over 3 channels, so it is the
  // kernel's size that must be refused.
  EXPECT_THROW(n.add_convolution("conv", 1, 3, 1, 0, std::vector<float>(27)), std::invalid_argument);  // 3x3 kernel on 2x2
  EXPECT_THROW(network({1, 3, 2, 2}).write("/nonexistent/dir/m.prototxt", "/nonexistent/dir/m.caffemodel"),
               std::runtime_error);
}

}  // namespace
