/*
 * Evaluates a single ONNX node whose inputs are already known, on row-major values held as doubles
 * beside their shape and an integer flag. fold_constant picks the branch for the operator;
 * operators that work position by position fall through to arithmetic, which runs on elementwise
 * and its broadcasting strides. Inputs are read through pointers and not changed, and each result
 * is a new tensor, so nothing carries over from one node to the next. Input that cannot be
 * computed ends in misfit, whose exception the importer turns into an error naming the node.
 * to_proto then writes a result back as a tensor that later nodes read like an initialiser.
 */
#include "cls_pred/native/onnx_fold.h"

#include <algorithm>
#include <climits>
#include <cmath>
#include <cstring>
#include <stdexcept>

#include <fmt/format.h>
#include <fmt/ranges.h>

namespace cls_pred::native {
namespace {

// The text names no node: the importer's fold() catches std::invalid_argument and adds the source,
// node and operator in front. Another exception type would pass that handler by.
[[noreturn]] void misfit(const std::string& what) { throw std::invalid_argument(what); }

// Null means the attribute is absent, which lets callers tell a missing setting from one written
// as 0. The pointer is into `n` and lasts as long as the node does.
const onnx::AttributeProto* attr(const onnx::NodeProto& n, const char* name) {
  for (const auto& a : n.attribute())
    if (a.name() == name) return &a;
  return nullptr;
}
std::int64_t attr_int(const onnx::NodeProto& n, const char* name, std::int64_t fallback) {
  const auto* a = attr(n, name);
  return a ? a->i() : fallback;
}
// An absent attribute and an empty list both come back empty; callers read either as "use the
// default", such as transpose's reversed axes.
std::vector<std::int64_t> attr_ints(const onnx::NodeProto& n, const char* name) {
  const auto* a = attr(n, name);
  return a ? std::vector<std::int64_t>(a->ints().begin(), a->ints().end()) : std::vector<std::int64_t>{};
}

// `i` counts from 0 while the message counts from 1. Both tests are needed: trailing inputs may be
// missing from the list, and an optional one left out in the middle arrives as a null pointer.
const const_tensor& need(const std::vector<const const_tensor*>& in, std::size_t i) {
  if (i >= in.size() || !in[i]) misfit(fmt::format("has no input {}", i + 1));
  return *in[i];
}
// Exporters write "to the end" as the largest int64, which a double rounds past.
std::int64_t to_int(double v) {
  // INT64_MAX stored as a double becomes 2^63, which no int64 can hold, so the plain cast below
  // would be undefined for it. Both bounds lie a little inside the range, so "to the end" comes
  // back as INT64_MAX.
  if (v >= 9.2e18) return INT64_MAX;
  if (v <= -9.2e18) return INT64_MIN;
  return static_cast<std::int64_t>(v);
}
// Reads the values flat and ignores the shape, so a scalar and a list of one element give the same
// result. Fractions are cut toward 0.
std::vector<std::int64_t> ints(const const_tensor& t) {
  std::vector<std::int64_t> r;
  for (double v : t.v) r.push_back(to_int(v));
  return r;
}

// Accepts -rank to rank - 1 and returns 0 to rank - 1: axis -1 of 4 axes is 3. Callers index with
// the result unchecked, so it has to pass through here first.
std::int64_t axis_in(std::int64_t axis, std::size_t rank) {
  const auto r = static_cast<std::int64_t>(rank);
  const std::int64_t a = axis < 0 ? axis + r : axis;
  if (a < 0 || a >= r) misfit(fmt::format("axis {} outside {} axes", axis, r));
  return a;
}

// Row-major strides of `s`, 0 along an axis of size 1 so that it broadcasts.
std::vector<std::int64_t> broadcast_strides(const shape& s, std::size_t rank) {
  // Axes line up from the right, and leading axes that `s` lacks keep stride 0. For {3, 1} at rank
  // 3 the strides are {0, 1, 0}: moving along the first or last output axis stays on the same
  // value. `rank` must be at least the size of `s`.
  std::vector<std::int64_t> st(rank, 0);
  std::int64_t step = 1;
  for (std::size_t i = 0; i < s.size(); ++i) {
    const std::size_t a = rank - 1 - i;
    const std::int64_t d = s[s.size() - 1 - i];
    st[a] = d == 1 ? 0 : step;
    step *= d;
  }
  return st;
}

// Compares the shapes from the last axis back: {2, 1, 4} with {3, 1} gives {2, 3, 4}. An output
// axis still at 1 takes whatever size comes, and after that a size must be 1 or equal to it.
shape broadcast_shape(const std::vector<const const_tensor*>& in) {
  std::size_t rank = 0;
  for (const auto* t : in) rank = std::max(rank, t->dims.size());
  shape out(rank, 1);
  for (const auto* t : in)
    for (std::size_t i = 0; i < t->dims.size(); ++i) {
      std::int64_t& o = out[rank - 1 - i];
      const std::int64_t d = t->dims[t->dims.size() - 1 - i];
      if (o == 1) o = d;
      else if (d != 1 && d != o) misfit("its inputs' shapes do not broadcast");
    }
  return out;
}

// f applied position by position over the broadcast inputs.
template <class f_t>
const_tensor elementwise(const std::vector<const const_tensor*>& in, bool integer, const f_t& f) {
  // `integer` only labels the result. The values are what `f` returns, so rounding an integer
  // operator is up to the function passed in.
  const_tensor out;
  out.dims = broadcast_shape(in);
  out.integer = integer;
  const std::size_t rank = out.dims.size();
  std::vector<std::vector<std::int64_t>> strides;
  for (const auto* t : in) strides.push_back(broadcast_strides(t->dims, rank));
  const std::int64_t total = count(out.dims);
  std::vector<std::int64_t> index(rank, 0);
  std::vector<double> args(in.size());
  // `k` only counts the outputs; the position is in `index`, one entry per output axis. Each input
  // turns that same index into its own offset through its strides, so no repeated copy of a
  // broadcast input is built.
  for (std::int64_t k = 0; k < total; ++k) {
    for (std::size_t i = 0; i < in.size(); ++i) {
      std::int64_t at = 0;
      for (std::size_t a = 0; a < rank; ++a) at += index[a] * strides[i][a];
      args[i] = in[i]->v[static_cast<std::size_t>(at)];
    }
    out.v.push_back(f(args));
    // Steps the index like an odometer, last axis fastest: in a 2 x 3 output {0, 2} becomes {1,
    // 0}. The break stops at the first axis that does not wrap round.
    for (std::size_t a = rank; a-- > 0;)
      if (++index[a] < out.dims[a]) break;
      else index[a] = 0;
  }
  return out;
}

// The result is an integer when all inputs are, or when the operator compares, whose 1 or 0 stands
// for a bool. The flag also changes the arithmetic of Div and Mod, so it is worked out before the
// values.
const_tensor arithmetic(const std::string& op, const std::vector<const const_tensor*>& in) {
  const bool integer = std::all_of(in.begin(), in.end(), [](const const_tensor* t) { return t->integer; });
  // Where's condition is left out of the type: a bool condition choosing between floats must still
  // give floats.
  if (op == "Where") {
    return elementwise(in, in[1]->integer && in[2]->integer, [](const std::vector<double>& a) { return a[0] != 0 ? a[1] : a[2]; });
  }
  const bool compare = op == "Equal" || op == "Less" || op == "Greater";
  return elementwise(in, integer || compare, [&](const std::vector<double>& a) -> double {
    if (op == "Add") return a[0] + a[1];
    if (op == "Sub") return a[0] - a[1];
    if (op == "Mul") return a[0] * a[1];
    if (op == "Div") {
      if (integer && a[1] == 0) misfit("divides by 0");
      // Integer division cuts toward 0, so -7 / 2 is -3. A float division by 0 follows the usual
      // floating-point rules and is not refused.
      return integer ? std::trunc(a[0] / a[1]) : a[0] / a[1];
    }
    // The integer form takes the divisor's sign, the float form the dividend's: -7 and 3 give -7 -
    // 3 * floor(-2.33) = 2 as integers, and -1 as floats.
    if (op == "Mod") return integer ? a[0] - a[1] * std::floor(a[0] / a[1]) : std::fmod(a[0], a[1]);
    if (op == "Equal") return a[0] == a[1];
    if (op == "Less") return a[0] < a[1];
    if (op == "Greater") return a[0] > a[1];
    if (op == "Neg") return -a[0];
    if (op == "Not") return a[0] == 0;
    if (op == "Sqrt") return std::sqrt(a[0]);
    if (op == "Pow") return std::pow(a[0], a[1]);
    if (op == "Floor") return std::floor(a[0]);
    return std::ceil(a[0]);  // Ceil
  });
}

// The output's shape is data's axes before `axis`, then all of the indices' axes, then data's axes
// after it. A scalar index thus drops the axis, which is how one size is picked out of a Shape's
// result.
const_tensor gather(const onnx::NodeProto& n, const const_tensor& data, const const_tensor& indices) {
  if (data.dims.empty()) misfit("gathers from a scalar");
  const std::int64_t axis = axis_in(attr_int(n, "axis", 0), data.dims.size());
  // Data is seen as outer x size x inner. For a 2 x 3 tensor, axis 1 and scalar index -1, that is
  // 2 x 3 x 1, the index becomes 2, and offsets 2 and 5 are copied into a result of shape {2}.
  const std::int64_t outer = count(shape(data.dims.begin(), data.dims.begin() + axis));
  const std::int64_t size = data.dims[static_cast<std::size_t>(axis)], inner = count(data.dims, static_cast<std::size_t>(axis + 1));
  const_tensor out;
  out.integer = data.integer;
  out.dims.assign(data.dims.begin(), data.dims.begin() + axis);
  out.dims.insert(out.dims.end(), indices.dims.begin(), indices.dims.end());
  out.dims.insert(out.dims.end(), data.dims.begin() + axis + 1, data.dims.end());
  for (std::int64_t o = 0; o < outer; ++o)
    for (double raw : indices.v) {
      auto i = static_cast<std::int64_t>(raw);
      if (i < 0) i += size;
      if (i < 0 || i >= size) misfit(fmt::format("index {} outside an axis of {}", raw, size));
      for (std::int64_t k = 0; k < inner; ++k) out.v.push_back(data.v[static_cast<std::size_t>((o * size + i) * inner + k)]);
    }
  return out;
}


const_tensor transpose(const onnx::NodeProto& n, const const_tensor& x) {
  const std::size_t rank = x.dims.size();
  std::vector<std::int64_t> perm = attr_ints(n, "perm");
  // With no perm the axes are reversed, ONNX's default.
  if (perm.empty())
    for (std::size_t a = rank; a-- > 0;) perm.push_back(static_cast<std::int64_t>(a));
  std::vector<std::int64_t> sorted = perm;
  std::sort(sorted.begin(), sorted.end());
  // Sorted, a valid perm reads 0, 1, 2 and so on. This catches repeated axes, axes out of range
  // and a wrong count before perm is used as an index below.
  for (std::size_t a = 0; a < sorted.size(); ++a)
    if (sorted.size() != rank || sorted[a] != static_cast<std::int64_t>(a))
      misfit(fmt::format("perm {} is not an order of its {} axes", fmt::join(perm, ", "), rank));
  const_tensor out;
  out.integer = x.integer;
  std::vector<std::int64_t> in_strides(rank, 1), strides;
  // For {2, 3, 4} the strides are {12, 4, 1}. Perm {2, 0, 1} then gives an output of 4 x 2 x 3
  // walked with strides {1, 12, 4}, so the output is filled in order while the input is read in
  // jumps.
  for (std::size_t a = rank; a-- > 1;) in_strides[a - 1] = in_strides[a] * x.dims[a];
  for (auto a : perm) {
    out.dims.push_back(x.dims[static_cast<std::size_t>(a)]);
    strides.push_back(in_strides[static_cast<std::size_t>(a)]);
  }
  const std::int64_t total = count(out.dims);
  std::vector<std::int64_t> index(rank, 0);
  for (std::int64_t k = 0; k < total; ++k) {
    std::int64_t at = 0;
    for (std::size_t a = 0; a < rank; ++a) at += index[a] * strides[a];
    out.v.push_back(x.v[static_cast<std::size_t>(at)]);
    for (std::size_t a = rank; a-- > 0;)
      if (++index[a] < out.dims[a]) break;
      else index[a] = 0;
  }
  return out;
}

// A copy of `data` with the slices that `indices` name (its last axis a position in data's first
// axes) replaced by `updates`: how exporters write an assignment to a part of a tensor.
const_tensor scatter_nd(const onnx::NodeProto& n, const const_tensor& data, const const_tensor& indices,
                        const const_tensor& updates) {
  if (const auto* r = attr(n, "reduction"); r && r->s() != "none")
    misfit(fmt::format("reduces with '{}'; only plain assignment is computed at load", r->s()));
  if (indices.dims.empty()) misfit("its indices are a scalar");
  // The size of the indices' last axis says how many of data's leading axes one row names; the
  // axes after those are copied whole as one slice.
  const auto k = static_cast<std::size_t>(indices.dims.back());
  if (k == 0 || k > data.dims.size()) misfit(fmt::format("its indices name {} of {} axes", k, data.dims.size()));
  // updates: indices' shape without its last axis, then data's axes after the k named.
  shape want(indices.dims.begin(), indices.dims.end() - 1);
  want.insert(want.end(), data.dims.begin() + static_cast<std::ptrdiff_t>(k), data.dims.end());
  if (updates.dims != want)
    misfit(fmt::format("its updates have shape {} where {} is expected", fmt::join(updates.dims, " x "), fmt::join(want, " x ")));
  // With data 4 x 5, indices 2 x 1 and updates 2 x 5, k is 1, inner 5 and rows 2. An index of -1
  // becomes row 3, and five values are written from offset 15.
  const std::int64_t inner = count(data.dims, k), rows = count(indices.dims) / static_cast<std::int64_t>(k);
  const_tensor out = data;
  out.integer = data.integer && updates.integer;
  for (std::int64_t r = 0; r < rows; ++r) {
    std::int64_t at = 0;
    for (std::size_t a = 0; a < k; ++a) {
      const std::int64_t d = data.dims[a];
      std::int64_t i = to_int(indices.v[static_cast<std::size_t>(r) * k + a]);
      if (i < 0) i += d;
      if (i < 0 || i >= d) misfit(fmt::format("index {} outside an axis of {}", indices.v[static_cast<std::size_t>(r) * k + a], d));
      at = at * d + i;
    }
    // Rows are written in order, so where two of them name the same slice the later one stays.
    std::copy_n(updates.v.begin() + r * inner, inner, out.v.begin() + at * inner);
  }
  return out;
}

}  // namespace

// A name listed here needs a branch in fold_constant or a case in arithmetic. One with neither
// would fall through to arithmetic's last line and be computed as Ceil.
bool foldable(const std::string& op) {
  static const std::vector<std::string> ops = {
      "Shape", "Size", "Gather", "Unsqueeze", "Squeeze", "Concat", "Slice", "Cast", "ConstantOfShape", "Range",
      "Reshape", "Flatten", "Expand", "Identity", "Add", "Sub", "Mul", "Div", "Mod", "Equal", "Less", "Greater",
      "Where", "Neg", "Not", "Sqrt", "Floor", "Ceil", "Pow", "Transpose", "ScatterND"};
  return std::find(ops.begin(), ops.end(), op) != ops.end();
}

const_tensor fold_constant(const onnx::NodeProto& n, const std::vector<const const_tensor*>& in, std::int64_t opset) {
  const std::string& op = n.op_type();
  const const_tensor& x = need(in, 0);
  const_tensor out;
  out.integer = x.integer;
  // These two must read x.dims and not x.v: for a value computed at run time the importer passes
  // the known shape with no values at all.
  if (op == "Shape" || op == "Size") {
    out.integer = true;
    if (op == "Size") return {{}, {static_cast<double>(count(x.dims))}, true};
    const auto r = static_cast<std::int64_t>(x.dims.size());
    std::int64_t start = attr_int(n, "start", 0), end = attr_int(n, "end", r);
    // Both ends count from the back when negative and are then held within the axes. For 1 x 3 x
    // 224 x 224, start -2 becomes 2 and the result is {224, 224}; a start at or past the end gives
    // an empty list.
    start = std::clamp<std::int64_t>(start < 0 ? start + r : start, 0, r);
    end = std::clamp<std::int64_t>(end < 0 ? end + r : end, 0, r);
    for (std::int64_t a = start; a < end; ++a) out.v.push_back(static_cast<double>(x.dims[static_cast<std::size_t>(a)]));
    out.dims = {static_cast<std::int64_t>(out.v.size())};
    return out;
  }
  if (op == "Identity") return x;
  if (op == "Gather") return gather(n, x, need(in, 1));
  if (op == "Transpose") return transpose(n, x);
  if (op == "ScatterND") return scatter_nd(n, x, need(in, 1), need(in, 2));
  if (op == "Cast") {
    const std::int64_t to = attr_int(n, "to", onnx::TensorProto::FLOAT);
    out = x;
    // Only integer and bool targets change the values: 2.7 becomes 2, -2.7 becomes -2, and 0.5
    // cast to bool becomes 1. Between float types the double is kept as it is.
    out.integer = to != onnx::TensorProto::FLOAT && to != onnx::TensorProto::DOUBLE && to != onnx::TensorProto::FLOAT16 &&
                  to != onnx::TensorProto::BFLOAT16;
    if (out.integer)
      for (auto& v : out.v) v = to == onnx::TensorProto::BOOL ? (v != 0) : std::trunc(v);
    return out;
  }
  if (op == "Unsqueeze" || op == "Squeeze") {
    // From opset 13 the axes are an optional second input, before that an attribute.
    std::vector<std::int64_t> axes = opset >= 13 ? (in.size() > 1 && in[1] ? ints(*in[1]) : std::vector<std::int64_t>{})
                                                 : attr_ints(n, "axes");
    out = x;
    if (op == "Unsqueeze") {
      const std::size_t rank = x.dims.size() + axes.size();
      // The axes count in the output's rank, and inserting them in ascending order puts each one
      // at its final place. For {3, 4} and axes {0, -1} the rank is 4, the axes are 0 and 3, and
      // the shape grows to {1, 3, 4} and then {1, 3, 4, 1}.
      for (auto& a : axes) a = axis_in(a, rank);
      std::sort(axes.begin(), axes.end());
      for (auto a : axes) out.dims.insert(out.dims.begin() + a, 1);
    } else {
      for (auto& a : axes) a = axis_in(a, x.dims.size());
      shape kept;
      for (std::size_t a = 0; a < x.dims.size(); ++a) {
        // With no axes given, all axes of size 1 go: {1, 3, 1} becomes {3}. The values stay put,
        // as dropping such an axis does not change their order.
        const bool listed = std::find(axes.begin(), axes.end(), static_cast<std::int64_t>(a)) != axes.end();
        if (listed && x.dims[a] != 1) misfit(fmt::format("squeezes axis {} of size {}", a, x.dims[a]));
        if (!(listed || (axes.empty() && x.dims[a] == 1))) kept.push_back(x.dims[a]);
      }
      out.dims = kept;
    }
    return out;
  }
  if (op == "Concat") {
    const std::int64_t axis = axis_in(attr_int(n, "axis", 0), x.dims.size());
    out.dims = x.dims;
    // Starts at 0 because the loop below adds up all the inputs, the first one included.
    out.dims[static_cast<std::size_t>(axis)] = 0;
    const std::int64_t outer = count(shape(x.dims.begin(), x.dims.begin() + axis));
    for (const auto* t : in) {
      if (!t || t->dims.size() != x.dims.size()) misfit("joins inputs of different ranks");
      out.dims[static_cast<std::size_t>(axis)] += t->dims[static_cast<std::size_t>(axis)];
      out.integer = out.integer && t->integer;
    }
    for (std::int64_t o = 0; o < outer; ++o)
      for (const auto* t : in) {
        // Each outer step takes one block from each input in turn. Joining 2 x 1 and 2 x 2 on axis
        // 1 takes 1 value, 2 values, then 1 and 2 again, giving rows of 3.
        const std::int64_t part = count(t->dims, static_cast<std::size_t>(axis));
        out.v.insert(out.v.end(), t->v.begin() + o * part, t->v.begin() + (o + 1) * part);
      }
    return out;
  }
  if (op == "Slice") {
    std::vector<std::int64_t> starts, ends, axes, steps;
    // Opset 10 moved these settings from attributes to inputs and added steps.
    if (opset >= 10) {
      starts = ints(need(in, 1)), ends = ints(need(in, 2));
      if (in.size() > 3 && in[3]) axes = ints(*in[3]);
      if (in.size() > 4 && in[4]) steps = ints(*in[4]);
    } else {
      starts = attr_ints(n, "starts"), ends = attr_ints(n, "ends"), axes = attr_ints(n, "axes");
    }
    if (axes.empty())
      for (std::size_t a = 0; a < starts.size(); ++a) axes.push_back(static_cast<std::int64_t>(a));
    if (steps.empty()) steps.assign(starts.size(), 1);
    if (ends.size() != starts.size() || axes.size() != starts.size() || steps.size() != starts.size())
      misfit("its starts, ends, axes and steps differ in number");
    // Each axis's chosen positions, then every combination of them.
    std::vector<std::vector<std::int64_t>> picks(x.dims.size());
    // Every axis starts with all of its positions, so those the node does not name come through
    // whole.
    for (std::size_t a = 0; a < x.dims.size(); ++a)
      for (std::int64_t i = 0; i < x.dims[a]; ++i) picks[a].push_back(i);
    for (std::size_t k = 0; k < starts.size(); ++k) {
      const std::int64_t a = axis_in(axes[k], x.dims.size()), d = x.dims[static_cast<std::size_t>(a)], step = steps[k];
      if (step == 0) misfit("slices with a step of 0");
      auto clampi = [&](std::int64_t v, bool end) {
        if (v < 0) v += d;
        return step > 0 ? std::clamp<std::int64_t>(v, 0, d) : std::clamp<std::int64_t>(v, -1, d - 1 + (end ? 0 : 0));
      };
      const std::int64_t b = clampi(starts[k], false), e = clampi(ends[k], true);
      auto& p = picks[static_cast<std::size_t>(a)];
      p.clear();
      // On an axis of 5, start 1, an end of INT64_MAX held at 5 and step 2 pick positions 1 and 3.
      for (std::int64_t i = b; step > 0 ? i < e : i > e; i += step) p.push_back(i);
    }
    for (const auto& p : picks) out.dims.push_back(static_cast<std::int64_t>(p.size()));
    const std::int64_t total = count(out.dims);
    std::vector<std::size_t> index(x.dims.size(), 0);
    for (std::int64_t t = 0; t < total; ++t) {
      std::int64_t at = 0;
      // Builds the flat offset axis by axis from the picked positions, so any mix of cut and uncut
      // axes takes the same path.
      for (std::size_t a = 0; a < x.dims.size(); ++a) at = at * x.dims[a] + picks[a][index[a]];
      out.v.push_back(x.v[static_cast<std::size_t>(at)]);
      for (std::size_t a = x.dims.size(); a-- > 0;)
        if (++index[a] < picks[a].size()) break;
        else index[a] = 0;
    }
    return out;
  }
  if (op == "ConstantOfShape") {
    const_tensor value{{}, {0.0}, false};
    if (const auto* a = attr(n, "value")) {
      const auto& t = a->t();
      value.integer = t.data_type() != onnx::TensorProto::FLOAT && t.data_type() != onnx::TensorProto::DOUBLE;
      if (t.float_data_size()) value.v = {t.float_data(0)};
      else if (t.int64_data_size()) value.v = {static_cast<double>(t.int64_data(0))};
      else if (t.int32_data_size()) value.v = {static_cast<double>(t.int32_data(0))};
      else if (t.raw_data().size() == 4 && !value.integer) { float f; std::memcpy(&f, t.raw_data().data(), 4); value.v = {f}; }
      else if (t.raw_data().size() == 8 && value.integer) { std::int64_t i; std::memcpy(&i, t.raw_data().data(), 8); value.v = {static_cast<double>(i)}; }
      else if (t.raw_data().size() == 4) { std::int32_t i; std::memcpy(&i, t.raw_data().data(), 4); value.v = {static_cast<double>(i)}; }
      else if (t.raw_data().size() == 1) value.v = {static_cast<double>(t.raw_data()[0])};
    }
    // The input's values are the wanted shape; its own shape only says how many axes there are.
    out.dims = ints(x);
    out.integer = value.integer;
    out.v.assign(static_cast<std::size_t>(count(out.dims)), value.v.at(0));
    return out;
  }
  if (op == "Range") {
    const double start = x.v.at(0), limit = need(in, 1).v.at(0), delta = need(in, 2).v.at(0);
    if (delta == 0) misfit("steps by 0");
    // The limit is left out: 0 to 5 by 2 gives 0, 2, 4, and 5 to 0 by -2 gives 5, 3, 1. A start
    // already past the limit gives an empty list.
    for (double v = start; delta > 0 ? v < limit : v > limit; v += delta) out.v.push_back(v);
    out.dims = {static_cast<std::int64_t>(out.v.size())};
    return out;
  }
  if (op == "Reshape" || op == "Flatten") {
    out = x;
    if (op == "Flatten") {
      const std::int64_t axis = attr_int(n, "axis", 1), r = static_cast<std::int64_t>(x.dims.size());
      const std::int64_t a = axis < 0 ? axis + r : axis;
      // The result has two axes: {2, 3, 4} with axis 2 or -1 becomes {6, 4}.
      out.dims = {count(shape(x.dims.begin(), x.dims.begin() + a)), count(x.dims, static_cast<std::size_t>(a))};
      return out;
    }
    shape target = ints(need(in, 1));
    std::int64_t known = 1;
    int open = -1;
    for (std::size_t i = 0; i < target.size(); ++i) {
      // A 0 copies the input's size at the same place unless allowzero is set. {2, 3, 4} to {0,
      // -1} first becomes {2, -1} with known = 2, and the open axis is then 24 / 2 = 12.
      if (target[i] == 0 && !attr_int(n, "allowzero", 0)) target[i] = x.dims.at(i);
      if (target[i] == -1) open = static_cast<int>(i);
      else known *= target[i];
    }
    if (open >= 0 && known > 0) target[static_cast<std::size_t>(open)] = count(x.dims) / known;
    // Also catches an open axis that does not divide evenly: 24 values to {5, -1} give 24 / 5 = 4,
    // and 20 is not 24.
    if (count(target) != count(x.dims)) misfit(fmt::format("reshapes {} values to {}", count(x.dims), fmt::join(target, " x ")));
    out.dims = target;
    return out;
  }
  if (op == "Expand") {
    // Expand broadcasts both ways, so a 1 in the target keeps the input's size: {3, 1} to {1, 4}
    // gives {3, 4}. The zero tensor lends only its shape. This is looser than expanded(), which
    // insists on the exact target.
    const const_tensor shape_of{ints(need(in, 1)), {}, x.integer};
    const_tensor ones = shape_of;
    ones.v.assign(static_cast<std::size_t>(count(ones.dims)), 0.0);
    return elementwise({&x, &ones}, x.integer, [](const std::vector<double>& a) { return a[0]; });
  }
  // arithmetic dereferences all of its inputs, so an absent one has to be refused first.
  for (const auto* t : in)
    if (!t) misfit("lacks an input");
  return arithmetic(op, in);
}

const_tensor expanded(const const_tensor& c, const shape& dims) {
  const const_tensor target{dims, std::vector<double>(static_cast<std::size_t>(count(dims)), 0.0), c.integer};
  const_tensor out = elementwise({&c, &target}, c.integer, [](const std::vector<double>& a) { return a[0]; });
  // elementwise would also let `c` widen the target, as {3} does to {1}; comparing the shapes
  // refuses that.
  if (out.dims != dims)
    misfit(fmt::format("its shape {} does not broadcast to {}", fmt::join(c.dims, " x "), fmt::join(dims, " x ")));
  return out;
}

// The importer's readers take raw_data whenever it is set, so old raw bytes must go before the
// typed fields are filled. Every integer or bool result is written as INT64 and every float one as
// 32-bit; the name is left for the caller to set.
void to_proto(const const_tensor& c, onnx::TensorProto& t) {
  t.clear_dims();
  for (auto d : c.dims) t.add_dims(d);
  t.clear_raw_data();
  t.clear_float_data();
  t.clear_int64_data();
  if (c.integer) {
    t.set_data_type(onnx::TensorProto::INT64);
    for (double v : c.v) t.add_int64_data(to_int(v));
  } else {
    t.set_data_type(onnx::TensorProto::FLOAT);
    for (double v : c.v) t.add_float_data(static_cast<float>(v));
  }
}

}  // namespace cls_pred::native
