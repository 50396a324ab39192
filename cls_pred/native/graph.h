#pragma once
/// A normalised Caffe network as the native engine sees it: the layers the requested output needs,
/// in order, with their blobs resolved to values (an in-place layer's top is a new value), every
/// value's shape by Caffe's rules, and the activations that fold into the layer before them.
#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "cls_pred/caffe/caffe.pb.h"

namespace cls_pred::native {

using shape = std::vector<std::int64_t>;

struct node {
  const caffe_pb::LayerParameter* layer = nullptr;
  std::vector<int> in, out;
  std::optional<float> relu_slope;  ///< a ReLU folded into this convolution, inner product or Eltwise
  /// BatchNorm / Scale / Bias folded into this convolution or inner product: per output channel,
  /// y = x * post_scale + post_shift before the ReLU (empty: none).
  std::vector<float> post_scale, post_shift;
  bool folded = false;  ///< this ReLU, BatchNorm, Scale or Bias runs inside node `into`: out[0] is in[0]
  int into = -1;
};

struct graph {
  std::vector<node> nodes;          ///< the Input layer first
  std::vector<shape> shapes;        ///< per value
  std::vector<int> consumers;       ///< per value: how many node inputs read it
  std::vector<int> producer;        ///< per value: the node writing it
  int input = 0, output = 0;
};

/// Sigmoid, TanH, AbsVal, ELU, BNLL, Power, Exp, Log, Clip, GELU: a function of each value alone.
bool is_elementwise(const std::string& type);

/// An Eltwise computed pair by pair (PROD, MAX, SUM of two with no coeff): a ReLU after it runs
/// inside its last step.
bool binary_eltwise(const caffe_pb::LayerParameter& l);

/// BatchNorm, Scale, Bias: y = x * scale + shift over some axes (see affine.h).
bool is_affine(const caffe_pb::LayerParameter& l);

/// BatchNorm (stored statistics), Scale or Bias of one bottom of 4 axes that runs on its own (not
/// folded) with factors per channel, or one for all: a normalisation kernel with a ReLU inside.
bool channel_affine(const node& n, const shape& in);

/// The layer types the native engine runs.
const std::vector<std::string>& native_layer_types();

/// The graph of `net` for an input of `input` (1, C, H, W) that computes `output`: a layer's
/// output, else a blob's last value. Errors name `source`, the layer, its type and what is wrong.
graph make_graph(const caffe_pb::NetParameter& net, std::array<int, 4> input, const std::string& output,
                 const std::string& source);

/// The dims of a convolution's or pooling's kernel, stride and pad (height, width) from its
/// parameters, with Caffe's defaults.
struct window {
  std::int64_t kh = 1, kw = 1, sh = 1, sw = 1, ph = 0, pw = 0, dh = 1, dw = 1;
};
window conv_window(const caffe_pb::ConvolutionParameter& p);
window pool_window(const caffe_pb::PoolingParameter& p, const shape& in);

std::int64_t count(const shape& s, std::size_t from = 0);

}  // namespace cls_pred::native
