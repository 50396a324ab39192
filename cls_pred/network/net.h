#pragma once
/// A trained classification network in test phase: a Caffe model (input blob "data", output blob
/// "prob" unless another is named) or an ONNX model (its only input; its only output unless
/// another is named), loaded by one of the engines of engine.h. The rest of the library speaks
/// to the engine only through this type.
#include <array>
#include <cstddef>
#include <memory>
#include <string>

#include <opencv2/core.hpp>

#include "cls_pred/network/engine.h"

namespace cls_pred {

class transformer;

namespace native {
class network;
class range_recorder;
struct calibration;
}  // namespace native

/// What engine native computes in: "float32", "bfloat16" or "int8" with its calibration.
struct net_compute {
  std::string type = "float32";
  std::shared_ptr<const native::calibration> calibration;
};

/// Where a network's result is read.
struct net_output {
  std::string blob = "prob";  ///< the layer whose output is the result
  bool softmax = false;       ///< apply a softmax to it (a definition that ends before its softmax)
  /// Whether `blob` was chosen by the user; if not, an ONNX model's only output is read.
  bool named = false;
};

/// Softmax over each row of a rows x columns float32 matrix, in place: exp(v - max) / sum.
void softmax_rows(cv::Mat& rows);

class net {
 public:
  /// Loads definition and weights with `engine` and runs one warm-up forward on a zero input of
  /// 1 x C x data_size x data_size on the CPU, so that broken files fail here, naming them. C is
  /// the channel count the definition declares for its input (1 or 3; 3 when it declares none).
  /// An ONNX model, recognised by its content, is given alone as `prototxt` or `caffemodel`; a
  /// size other than the one it fixes for its input is an error. An `output` the definition
  /// lacks is an error listing the outputs it has.
  /// `compute` other than float32 is engine native's only.
  net(const std::string& prototxt, const std::string& caffemodel, int data_size, net_output output = {},
      std::string engine = default_engine(), net_compute compute = {});
  ~net();
  net(const net&) = delete;
  net& operator=(const net&) = delete;

  /// Shape of the input blob: (1, C, data_size, data_size).
  std::array<int, 4> input_shape() const noexcept;
  /// The engine it was loaded with, one of engine_names().
  const std::string& engine() const noexcept;

  /// One forward pass. `input` is a B x C x N x N float32 blob: one image as
  /// transformer::preprocess gives it (B = 1), or several stacked. Returns a copy of the output
  /// blob as a rows x columns float32 matrix (one row per batch item), after the softmax when
  /// asked. Applies the process-wide device selection first when it changed.
  cv::Mat forward(const cv::Mat& input);
  /// forward(input.preprocess("data", image)) with the same result, the image written by the
  /// transformer straight into the engine's input where the engine has a buffer of its own
  /// (native). `input` must be shaped as this network's input.
  cv::Mat forward(const transformer& input, const cv::Mat& image);

  /// Applies the process-wide device selection now when it changed since this network last ran,
  /// with a warm-up pass on the device, so that a device failure or OpenCV's silent fall-back
  /// to the CPU surfaces here and not in the first timed pass. Cheap when nothing changed.
  void apply_device();

  /// Memory this network took when it loaded (weights, buffers, the engine's own copies), in
  /// bytes: what every further copy of it (a parallel run's worker) costs again.
  std::size_t loaded_bytes() const noexcept;

  /// A network of its own loaded from the same files, with the same engine, input size and output, for another
  /// thread: OpenCV's Net copies share their buffers, so concurrent passes need separate loads.
  std::unique_ptr<net> load_again() const;

  /// Engine native's network (its fingerprint, weights and plan), null under another engine.
  const native::network* native_network() const noexcept;
  /// Every later forward adds the range of each value of the network to `r` (null: no longer):
  /// engine native in float32 only, an error otherwise.
  void record_ranges(native::range_recorder* r);

 private:
  net() = default;
  struct impl;
  std::unique_ptr<impl> impl_;
};

}  // namespace cls_pred
