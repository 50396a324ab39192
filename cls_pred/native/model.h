#pragma once
/// The native engine: a Caffe network planned once for oneDNN (shapes, memory formats, kernels,
/// fused activations, the weights reordered into the kernels' layout), then run by any number of
/// runners, one per thread, that share the plan and its weights read-only and hold only their
/// own activations.
#include <array>
#include <cstddef>
#include <memory>
#include <string>

namespace cls_pred::caffe_pb {
class NetParameter;
}

namespace cls_pred::native {

class model;

/// Plans `net` (normalised: V2 layers, an Input layer first, blobs attached to their layers) for
/// an input of `input` (1, C, H, W) up to `output` (a top or a layer name). Errors name `source`.
std::shared_ptr<const model> plan(const caffe_pb::NetParameter& net, std::array<int, 4> input,
                                  const std::string& output, const std::string& source);

/// Bytes of the plan's weights, held once however many runners there are.
std::size_t weight_bytes(const model& m);

/// One thread's activations and scratch memory, all allocated here: a forward allocates none.
class runner {
 public:
  explicit runner(std::shared_ptr<const model> m);
  ~runner();
  runner(const runner&) = delete;
  runner& operator=(const runner&) = delete;

  /// One image of C x H x W floats in planar order, run on `threads` OpenMP threads; returns the
  /// output's output_size() floats, valid until the next forward.
  const float* forward(const float* input, int threads);

  std::size_t input_size() const noexcept;
  std::size_t output_size() const noexcept;
  /// What this runner holds: activation buffers and the kernels' scratch memory.
  std::size_t activation_bytes() const noexcept;
  const std::shared_ptr<const model>& plan_of() const noexcept;

 private:
  struct state;
  std::unique_ptr<state> s_;
};

}  // namespace cls_pred::native
