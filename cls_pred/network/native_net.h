#pragma once
/// Engine "native" behind the network type: a Caffe model read by our reader, or an ONNX model
/// read as the Caffe network of the same meaning, run by the native engine, its weights shared by
/// every copy made with again(). Each image takes its share of the cores (native/threads.h): all
/// of them in a sequential run, one each when a parallel run's workers fill the cores.
#include <array>
#include <cstddef>
#include <functional>
#include <map>
#include <memory>
#include <string>

#include <opencv2/core.hpp>

namespace cls_pred {

struct net_output;

namespace native {
class network;
class runner;
class range_recorder;
struct precision;
}  // namespace native

class native_net {
 public:
  /// Reads and plans the model; errors name `files` (or the definition) as the other engines' do.
  native_net(const std::string& prototxt, const std::string& caffemodel, int data_size, const net_output& output,
             const std::string& files, const native::precision& compute);
  /// The serialized ONNX model `onnx` for an input of `shape`, computed up to its value `output`;
  /// errors name `source` (the file), and `files` as the other engines' do.
  native_net(const std::string& onnx, std::array<int, 4> shape, const std::string& output, const std::string& source,
             const std::string& files, const native::precision& compute);
  ~native_net();

  /// Another runner on the same network and weights, for another thread.
  std::unique_ptr<native_net> again() const;

  std::array<int, 4> input_shape() const noexcept { return shape_; }
  /// A B x C x N x N float32 blob to B rows of the output, one image at a time.
  cv::Mat run(const cv::Mat& input);
  /// One image's pass with its C x N x N floats written by `fill` straight into the engine's own
  /// input buffer (of the runner this pass uses): no blob, no copy.
  cv::Mat run_filled(const std::function<void(float*)>& fill);
  /// What a further copy costs: its activations and scratch memory (the weights are shared).
  std::size_t loaded_bytes() const noexcept;

  const native::network& network() const noexcept { return *network_; }
  /// See net::record_ranges.
  void record_ranges(native::range_recorder* r);

 private:
  native_net() = default;
  /// The threads of the next pass: native::threads_per_pass(), or one for a network too small
  /// to gain from more.
  int pass_threads() const noexcept;
  /// The runner for `threads`, made on first use (its plan too, once per network).
  native::runner& runner_for(int threads);

  std::shared_ptr<const native::network> network_;
  std::unique_ptr<native::runner> runner_;  // one thread's: planned at load, so a load checks the network
  std::map<int, std::unique_ptr<native::runner>> wider_;  // by thread count
  native::range_recorder* recorder_ = nullptr;
  std::array<int, 4> shape_{};
};

}  // namespace cls_pred
