#pragma once
/// BatchNorm with stored statistics, Scale and Bias as one form, y = x * scale + shift, with the
/// factors spanning a run of the input's axes (broadcast over the others): the form that folds
/// into the convolution before it and that chains of these layers combine into.
#include <cstdint>
#include <string>
#include <vector>

#include "cls_pred/caffe/caffe.pb.h"
#include "cls_pred/native/graph.h"

namespace cls_pred::native {

struct affine {
  shape span;                      ///< the input's rank: the spanned axes' sizes, 1 elsewhere
  std::vector<float> scale, shift;  ///< count(span) values each; empty scale: 1, empty shift: 0
};

/// The broadcast shape of layer `l`'s factors on an input of shape `in`: BatchNorm's channels,
/// Scale's or Bias's axes [axis, axis + num_axes), or with a second bottom of shape `second` the
/// axes that bottom covers from axis. A misfit throws std::invalid_argument saying what.
shape affine_span(const caffe_pb::LayerParameter& l, const shape& in, const shape* second = nullptr);

/// The factors of a BatchNorm with stored statistics (Caffe's: the blobs divided by the
/// moving-average factor, 1 / sqrt(variance + eps)), or of a Scale / Bias of one bottom from its
/// blobs. A blob of the wrong size throws std::invalid_argument.
affine affine_of(const caffe_pb::LayerParameter& l, const shape& in);

/// Whether BatchNorm `l` normalises by the stored statistics (Caffe's default when testing).
bool global_stats(const caffe_pb::LayerParameter& l);

/// The factors of `a` for each of `channels` channels, when its span varies along axis 1 only
/// (or nowhere); false otherwise.
bool per_channel(const affine& a, std::int64_t channels, std::vector<float>& scale, std::vector<float>& shift);

}  // namespace cls_pred::native
