#pragma once
/// Element-wise layers that run inside the convolution or inner product before them, as oneDNN
/// post-ops: each one alone would read and write the whole tensor once more (on MobileNet v3 and
/// EfficientNet a third of a pass), and oneDNN 2.6 has only its reference kernel for some of them
/// on channel counts that do not fill a channel block.
#include <map>
#include <vector>

#include <oneapi/dnnl/dnnl.hpp>

#include "cls_pred/caffe/caffe.pb.h"
#include "cls_pred/native/graph.h"

namespace cls_pred::native {

/// One of oneDNN's element-wise functions: alg(x; alpha, beta).
struct eltwise_fn {
  dnnl::algorithm alg;
  float alpha = 0, beta = 0;
};

/// The element-wise layer `l` (is_elementwise) as oneDNN's functions, one after another where Caffe
/// composes them: Power is (shift + scale x)^power, Exp base^(shift + scale x), Log
/// log_base(shift + scale x).
std::vector<eltwise_fn> eltwise_functions(const caffe_pb::LayerParameter& l);

/// What runs inside a layer after its own folded BatchNorm / ReLU.
struct fusion {
  std::vector<eltwise_fn> post;  ///< in order
  int result = -1;               ///< the graph value the layer then writes
  std::vector<int> absorbed;     ///< the nodes computed inside it
};

/// Per convolution or inner product (by node), the element-wise layers after it that it computes
/// too: a chain of layers of one input, each the only reader of the value before it; and the two
/// forms exporters write for x times a function of x, each folded into one function:
/// x * Sigmoid(x) (swish) and x * Clip(x / 6 + 1/2, 0, 1) (hardswish). A ReLU folded into such a
/// product follows it. No value on the way is the network's output. x * Sigmoid(x) folds only
/// over whole channel blocks of `block`: on a part block oneDNN 2.6 computes a Sigmoid on its own
/// exactly (its reference kernel) and the fused one with its approximation, which moved
/// EfficientNet v2's probabilities by 3e-4.
std::map<int, fusion> fusions(const graph& g, std::int64_t block);

}  // namespace cls_pred::native
