#pragma once
/// The native engine: a Caffe network planned once for oneDNN (shapes, memory formats, kernels,
/// fused activations, the weights reordered into the kernels' layout), then run by any number of
/// runners, one per thread, that share the plan and its weights read-only and hold only their
/// own activations.
#include <array>
#include <cstddef>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "cls_pred/caffe/caffe.pb.h"
#include "cls_pred/native/precision.h"

namespace cls_pred::native {

class model;
class range_recorder;

/// A Caffe network for the native engine: `net` normalised (V2 layers, an Input layer first,
/// blobs attached to their layers), for an input of `input` (1, C, H, W), computed up to
/// `output` (a layer's output, else a blob's last value). Errors name `source`. The shapes and
/// layers are checked here; kernels are planned per thread count, since oneDNN divides a
/// kernel's work among the threads it sees when the kernel is made. `p` chooses the compute
/// type: in bfloat16 and int8 every layer before the output layer (the last convolution or inner
/// product on the way to the output) runs in that type where oneDNN has a kernel for it, the
/// output layer and what follows it in float32.
class network {
 public:
  network(caffe_pb::NetParameter net, std::array<int, 4> input, std::string output, std::string source,
          precision p = {});
  ~network();
  network(const network&) = delete;
  network& operator=(const network&) = delete;

  /// The plan for `threads` OpenMP threads, made once (thread-safe); plans of other thread counts
  /// share the weights whose layout is the same.
  std::shared_ptr<const model> plan(int threads) const;
  /// Drops the file's weights once planned, keeping only the kernels' copies: the plans made so
  /// far run as before, a plan for another thread count is then an error.
  void release_source_weights();
  /// The thread counts planned so far, smallest first.
  std::vector<int> planned_threads() const;
  /// Bytes of the weights in the kernels' layouts, held once for every plan and runner.
  std::size_t weight_bytes() const;

  /// A hash of the definition and the weights: what a calibration was made for.
  const std::string& fingerprint() const noexcept;
  /// The compute type it plans for.
  compute_type type() const noexcept;
  /// Each convolution's and inner product's largest |weight| per output channel (BatchNorm and
  /// Scale folded in), by layer; filled by the first plan.
  std::map<std::string, std::vector<float>> weight_max() const;
  /// The steps of the plan for `threads`, one line each: layer, oneDNN's kernel, data types.
  std::vector<std::string> steps(int threads) const;

 private:
  struct state;
  std::unique_ptr<state> s_;
};

/// One thread's activations and scratch memory, all allocated here: a forward allocates none.
class runner {
 public:
  explicit runner(std::shared_ptr<const model> m);
  ~runner();
  runner(const runner&) = delete;
  runner& operator=(const runner&) = delete;

  /// One image of C x H x W floats in planar order, on the plan's threads; returns the output's
  /// output_size() floats, valid until the next forward.
  const float* forward(const float* input);
  /// The same pass on the input_size() floats written into input() beforehand: the caller fills
  /// the engine's buffer itself, with no copy of its own in between.
  float* input() noexcept;
  const float* forward();

  std::size_t input_size() const noexcept;
  std::size_t output_size() const noexcept;
  /// What this runner holds: activation buffers and the kernels' scratch memory.
  std::size_t activation_bytes() const noexcept;
  int threads() const noexcept;
  /// From now on every forward adds the range of each of the network's values to `r` (null:
  /// no longer); the plan must be float32's.
  void record_ranges(range_recorder* r);

 struct state;

 private:
  std::unique_ptr<state> s_;
};

}  // namespace cls_pred::native
