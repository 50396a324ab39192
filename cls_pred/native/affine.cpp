/*
 * Reduces BatchNorm, Scale and Bias layers to a scale and a shift over a span of the input's axes.
 * affine_span finds and checks the span, affine_of reads the weight blobs against its size, and
 * per_channel spreads the factors to one pair per channel where the span allows. Misfits are
 * thrown without the layer's name, which context::checked in graph.cpp adds.
 */
#include "cls_pred/native/affine.h"

#include <cmath>
#include <stdexcept>

#include <fmt/format.h>
#include <fmt/ranges.h>

namespace cls_pred::native {
namespace {

[[noreturn]] void misfit(const std::string& what) { throw std::invalid_argument(what); }

// The exact size check lets callers index the result up to `expected` without further tests.
std::vector<float> blob_values(const caffe_pb::LayerParameter& l, int i, std::int64_t expected) {
  if (l.blobs_size() <= i) misfit(fmt::format("has {} weight blobs, needs at least {}", l.blobs_size(), i + 1));
  const auto& b = l.blobs(i);
  if (b.data_size() != expected)
    misfit(fmt::format("weight blob {} holds {} values where its shape needs {}", i, b.data_size(), expected));
  return {b.data().begin(), b.data().end()};
}

}  // namespace

// An unset flag counts as true; batch statistics are used only when the flag is set to false.
bool global_stats(const caffe_pb::LayerParameter& l) {
  return !l.batch_norm_param().has_use_global_stats() || l.batch_norm_param().use_global_stats();
}

// On an input of 2 x 3 x 4 x 5, a Scale with axis 1 and num_axes 1 spans 1 x 3 x 1 x 1; with
// num_axes -1 it spans 1 x 3 x 4 x 5, and with num_axes 0 it is all ones, a single factor.
shape affine_span(const caffe_pb::LayerParameter& l, const shape& in, const shape* second) {
  const auto rank = static_cast<std::int64_t>(in.size());
  shape span(in.size(), 1);
  if (l.type() == "BatchNorm") {
    if (rank < 2) misfit("needs a bottom with a channel axis");
    span[1] = in[1];
    return span;
  }
  const bool scale = l.type() == "Scale";
  const std::int64_t axis_param = scale ? l.scale_param().axis() : l.bias_param().axis();
  const std::int64_t axis = axis_param < 0 ? axis_param + rank : axis_param;
  if (axis < 0 || axis >= rank) misfit(fmt::format("axis {} outside a blob of {} axes", axis_param, rank));
  const std::int64_t num = second ? static_cast<std::int64_t>(second->size())
                                  : (scale ? l.scale_param().num_axes() : l.bias_param().num_axes());
  if (num < -1 || axis + num > rank)
    misfit(fmt::format("{} axes from axis {} do not fit the bottom of shape {}", num, axis, fmt::join(in, " x ")));
  const std::int64_t end = num == -1 ? rank : axis + num;
  for (std::int64_t a = axis; a < end; ++a) span[a] = in[a];
  // The range check above has to come first, as it keeps these iterators inside the shape.
  if (second && *second != shape(in.begin() + axis, in.begin() + end))
    misfit(fmt::format("its second bottom of shape {} does not match axes {} to {} of its first ({})",
                       fmt::join(*second, " x "), axis, end - 1, fmt::join(in, " x ")));
  return span;
}

affine affine_of(const caffe_pb::LayerParameter& l, const shape& in) {
  affine a;
  a.span = affine_span(l, in);
  const std::int64_t n = count(a.span);
  if (l.type() == "BatchNorm") {
    const std::vector<float> mean = blob_values(l, 0, n), variance = blob_values(l, 1, n);
    const float factor = blob_values(l, 2, 1)[0];
    // The stored mean and variance are multiplied by this inverse; a factor of 0 makes both count
    // as 0 instead of dividing by zero.
    const double inv = factor == 0 ? 0 : 1.0 / factor;
    const double eps = l.batch_norm_param().eps();
    for (std::int64_t c = 0; c < n; ++c) {
      // With mean 6, variance 8, factor 2 and eps 0, the real mean is 3 and the variance 4, so
      // scale is 0.5 and shift -1.5, which equals (x - 3) / 2.
      const double s = 1 / std::sqrt(variance[c] * inv + eps);
      a.scale.push_back(static_cast<float>(s));
      a.shift.push_back(static_cast<float>(-mean[c] * inv * s));
    }
  } else if (l.type() == "Scale") {
    a.scale = blob_values(l, 0, n);
    if (l.scale_param().bias_term()) a.shift = blob_values(l, 1, n);
  } else {
    a.shift = blob_values(l, 0, n);
  }
  return a;
}

// A false return leaves `scale` and `shift` as they were, since they are assigned after the span
// has been accepted.
bool per_channel(const affine& a, std::int64_t channels, std::vector<float>& scale, std::vector<float>& shift) {
  for (std::size_t i = 0; i < a.span.size(); ++i)
    if (i != 1 && a.span[i] != 1) return false;
  // When axis 1 has size 1 the span holds a single value, which is repeated for all channels.
  const bool along = a.span.size() > 1 && a.span[1] != 1;
  if (along && a.span[1] != channels) return false;
  scale.assign(static_cast<std::size_t>(channels), 1.f);
  shift.assign(static_cast<std::size_t>(channels), 0.f);
  for (std::int64_t c = 0; c < channels; ++c) {
    const std::size_t i = along ? static_cast<std::size_t>(c) : 0;
    if (!a.scale.empty()) scale[c] = a.scale[i];
    if (!a.shift.empty()) shift[c] = a.shift[i];
  }
  return true;
}

}  // namespace cls_pred::native
