// The shape arithmetic engine native computes when an ONNX model loads: each operator on small
// constants as ONNX defines it, including the forms exporters write (ends of INT64_MAX, negative
// indices and axes, opset 13's axes as an input).
#include <gtest/gtest.h>

#include <climits>
#include <tuple>

#include "cls_pred/native/onnx_fold.h"

using cls_pred::native::const_tensor;
using cls_pred::native::fold_constant;

namespace {

// Wraps values as an integer tensor without checking that their count fits dims. The Shape cases
// rely on that: they pass dims {1, 8, 4, 4} with no values at all. Empty dims make a scalar, which
// still carries one value.
const_tensor ints(std::vector<std::int64_t> dims, std::vector<double> v) { return {std::move(dims), std::move(v), true}; }

// One row of the table: the operator and its opset, the input tensors in ONNX input order, the
// expected result, and integer attributes as lists. Rows that need no attributes leave the last
// field out.
struct fold_case {
  const char* name;
  const char* op;
  std::int64_t opset;
  std::vector<const_tensor> in;
  const_tensor want;
  std::vector<std::pair<const char*, std::vector<std::int64_t>>> attrs = {};
};

// Builds a node with only an operator type and attributes. It names no inputs, because the test
// hands the tensors to fold_constant separately.
onnx::NodeProto node_of(const fold_case& c) {
  onnx::NodeProto n;
  n.set_op_type(c.op);
  for (const auto& [name, v] : c.attrs) {
    auto* a = n.add_attribute();
    a->set_name(name);
    // A list of one becomes a scalar INT, so {"axis", {0}} is stored as i = 0. ONNX defines axes
    // and perm as lists, so these two stay INTS even with a single element. A new list attribute
    // that may hold one value has to be added to this condition.
    if (v.size() == 1 && std::string(name) != "axes" && std::string(name) != "perm") {
      a->set_type(onnx::AttributeProto::INT);
      a->set_i(v[0]);
    } else {
      a->set_type(onnx::AttributeProto::INTS);
      for (auto x : v) a->add_ints(x);
    }
  }
  return n;
}

// A double cannot hold 2^63 - 1, so this rounds up to 2^63, one past the int64 range, and a plain
// cast back to int64 would be undefined. Its negation, -2^63, is exactly INT64_MIN.
const double to_end = 9.223372036854775807e18;  // INT64_MAX as a double holds it

class onnx_fold : public ::testing::TestWithParam<fold_case> {};

TEST_P(onnx_fold, computes_the_operator_as_onnx_defines_it) {
  const fold_case& c = GetParam();
  std::vector<const const_tensor*> in;
  // The pointers refer to tensors inside the test parameter, which outlives the call.
  for (const auto& t : c.in) in.push_back(&t);
  const const_tensor got = fold_constant(node_of(c), in, c.opset);
  EXPECT_EQ(got.dims, c.want.dims);
  // Values are compared exactly, with no tolerance, so a new floating-point case needs an expected
  // value that matches to the last bit, as 49 to the power -0.5 must equal 1.0 / 7.
  EXPECT_EQ(got.v, c.want.v);
  // The flag is checked on its own because dims and values can agree without it: cast_to_float
  // keeps {2, 3} and changes only this.
  EXPECT_EQ(got.integer, c.want.integer);
}

// Slice inputs run data, starts, ends, axes, steps. In the backwards case start -1 means 5 - 1 =
// 4, and step -2 visits 4, 2, 0 before passing the front. In the reshape, 0 copies the input's 2
// and -1 is inferred as 6 / 2 = 3. Unsqueeze counts negative axes in the output's rank, so {0, -1}
// on one axis gives three, with ones at 0 and 2. Each row's name becomes part of a googletest
// name, so it must be unique and use only letters, digits and underscores.
INSTANTIATE_TEST_SUITE_P(
    cases, onnx_fold,
    ::testing::Values(
        fold_case{"shape_of_a_value", "Shape", 13, {ints({1, 8, 4, 4}, {})}, ints({4}, {1, 8, 4, 4})},
        fold_case{"shape_from_start_to_end", "Shape", 15, {ints({1, 8, 4, 4}, {})}, ints({2}, {8, 4}),
                  {{"start", {1}}, {"end", {-1}}}},
        fold_case{"gather_a_negative_index", "Gather", 13, {ints({4}, {1, 8, 4, 5}), ints({}, {-1})}, ints({}, {5})},
        fold_case{"integer_division_truncates", "Div", 13, {ints({1}, {7}), ints({1}, {2})}, ints({1}, {3})},
        fold_case{"broadcast_multiplication", "Mul", 13, {ints({2, 1}, {2, 3}), ints({3}, {1, 2, 3})},
                  ints({2, 3}, {2, 4, 6, 3, 6, 9})},
        fold_case{"unsqueeze_axes_as_an_input", "Unsqueeze", 13, {ints({}, {4}), ints({1}, {0})}, ints({1}, {4})},
        fold_case{"unsqueeze_axes_as_an_attribute", "Unsqueeze", 11, {ints({2}, {4, 5})}, ints({1, 2, 1}, {4, 5}),
                  {{"axes", {0, -1}}}},
        fold_case{"squeeze_every_axis_of_one", "Squeeze", 13, {ints({1, 2, 1}, {4, 5})}, ints({2}, {4, 5})},
        fold_case{"concat_along_axis_0", "Concat", 13, {ints({1}, {1}), ints({2}, {-1, 64})}, ints({3}, {1, -1, 64}),
                  {{"axis", {0}}}},
        fold_case{"slice_to_int64_max", "Slice", 13, {ints({5}, {0, 1, 2, 3, 4}), ints({1}, {2}), ints({1}, {to_end})},
                  ints({3}, {2, 3, 4})},
        fold_case{"slice_backwards_from_the_end", "Slice", 13,
                  {ints({5}, {0, 1, 2, 3, 4}), ints({1}, {-1}), ints({1}, {-to_end}), ints({1}, {0}), ints({1}, {-2})},
                  ints({3}, {4, 2, 0})},
        fold_case{"slice_an_inner_axis", "Slice", 13,
                  {ints({2, 3}, {0, 1, 2, 3, 4, 5}), ints({1}, {1}), ints({1}, {3}), ints({1}, {1})},
                  ints({2, 2}, {1, 2, 4, 5})},
        fold_case{"constant_of_shape_zeros", "ConstantOfShape", 13, {ints({2}, {2, 1})}, {{2, 1}, {0, 0}, false}},
        fold_case{"range", "Range", 13, {ints({}, {0}), ints({}, {7}), ints({}, {3})}, ints({3}, {0, 3, 6})},
        fold_case{"where_picks_by_the_condition", "Where", 13,
                  {ints({3}, {1, 0, 1}), ints({3}, {7, 8, 9}), ints({}, {-1})}, ints({3}, {7, -1, 9})},
        fold_case{"expand_to_a_shape", "Expand", 13, {ints({1, 2}, {3, 4}), ints({2}, {2, 1})},
                  ints({2, 2}, {3, 4, 3, 4})},
        fold_case{"cast_to_float", "Cast", 13, {ints({2}, {2, 3})}, {{2}, {2, 3}, false},
                  {{"to", {onnx::TensorProto::FLOAT}}}},
        fold_case{"reshape_with_0_and_minus_1", "Reshape", 13, {ints({2, 3}, {0, 1, 2, 3, 4, 5}), ints({2}, {0, -1})},
                  ints({2, 3}, {0, 1, 2, 3, 4, 5})},
        fold_case{"transpose_reverses_the_axes_by_default", "Transpose", 13, {ints({2, 3}, {0, 1, 2, 3, 4, 5})},
                  ints({3, 2}, {0, 3, 1, 4, 2, 5})},
        // 2 x 2 x 3 with axes (2, 0, 1): out[k][i][j] = in[i][j][k].
        fold_case{"transpose_by_perm", "Transpose", 13, {ints({2, 2, 3}, {0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11})},
                  ints({3, 2, 2}, {0, 3, 6, 9, 1, 4, 7, 10, 2, 5, 8, 11}), {{"perm", {2, 0, 1}}}},
        // The assignment mask[1:, 0] = 7 as exporters write it: indices of rows of the first two axes.
        fold_case{"scatter_nd_of_single_positions", "ScatterND", 13,
                  {ints({3, 2}, {0, 0, 0, 0, 0, 0}), ints({2, 2}, {1, 0, -1, 0}), ints({2}, {7, 8})},
                  ints({3, 2}, {0, 0, 7, 0, 8, 0})},
        fold_case{"scatter_nd_of_whole_rows", "ScatterND", 16,
                  {ints({3, 2}, {0, 0, 0, 0, 0, 0}), ints({1, 1}, {2}), ints({1, 2}, {5, 6})},
                  ints({3, 2}, {0, 0, 0, 0, 5, 6})},
        fold_case{"pow_of_a_float", "Pow", 13, {{{}, {49}, false}, {{}, {-0.5}, false}}, {{}, {1.0 / 7}, false}}),
    [](const ::testing::TestParamInfo<fold_case>& info) { return std::string(info.param.name); });

TEST(onnx_fold_misfit, an_index_outside_its_axis_or_shapes_that_do_not_broadcast_say_what) {
  // An axis of 3 accepts indices -3 to 2, so 3 is the first one past its end. Lengths 3 and 2
  // differ and neither is 1, so they cannot broadcast.
  const const_tensor data = ints({3}, {1, 2, 3}), index = ints({}, {3}), other = ints({2}, {1, 2});
  onnx::NodeProto gather, add;
  gather.set_op_type("Gather");
  add.set_op_type("Add");
  try {
    fold_constant(gather, {&data, &index}, 13);
    // Reached only when nothing was thrown. The failure is not fatal, so the Add check below still
    // runs.
    ADD_FAILURE() << "no error";
  } catch (const std::invalid_argument& e) {
    EXPECT_STREQ(e.what(), "index 3 outside an axis of 3");
  }
  try {
    fold_constant(add, {&data, &other}, 13);
    ADD_FAILURE() << "no error";
  } catch (const std::invalid_argument& e) {
    EXPECT_STREQ(e.what(), "its inputs' shapes do not broadcast");
  }
}

TEST(onnx_fold_misfit, a_scatter_that_does_not_fit_its_data_or_reduces_says_what) {
  const const_tensor data = ints({3, 2}, {0, 0, 0, 0, 0, 0});
  // The index tuple has length 1, so it picks a whole row of the 3 x 2 data. Updates must then
  // have the indices' shape without its last axis, {1}, followed by the data's remaining axis,
  // {2}: 1 x 2.
  const const_tensor row = ints({1, 1}, {3}), updates = ints({1, 2}, {5, 6}), short_updates = ints({1}, {5});
  onnx::NodeProto scatter, adding;
  scatter.set_op_type("ScatterND");
  adding.set_op_type("ScatterND");
  // Set by hand because node_of writes only integer attributes, and reduction is a string.
  auto* reduction = adding.add_attribute();
  reduction->set_name("reduction");
  reduction->set_type(onnx::AttributeProto::STRING);
  reduction->set_s("add");
  // All three cases use the out-of-range index 3, yet only the first expects the index message.
  // The other two therefore also fix the order of checks: the updates' shape and the reduction
  // must be rejected before any index is reported.
  const std::vector<std::tuple<const onnx::NodeProto*, const const_tensor*, const const_tensor*, const char*>> cases = {
      {&scatter, &row, &updates, "index 3 outside an axis of 3"},
      {&scatter, &row, &short_updates, "its updates have shape 1 where 1 x 2 is expected"},
      {&adding, &row, &updates, "reduces with 'add'; only plain assignment is computed at load"}};
  for (const auto& [node, indices, values, message] : cases) {
    try {
      // Opset 16 is the one in which ScatterND gained its reduction attribute.
      fold_constant(*node, {&data, indices, values}, 16);
      ADD_FAILURE() << "no error for " << message;
    } catch (const std::invalid_argument& e) {
      EXPECT_STREQ(e.what(), message);
    }
  }
}

// Only the middle axis has length 1, so each pair is repeated three times before the next one
// starts: 1, 2 three times, then 3, 4 three times.
TEST(onnx_fold_expanded, repeats_a_constant_along_its_axes_of_one) {
  const const_tensor mask = {{2, 1, 2}, {1, 2, 3, 4}, false};
  const const_tensor got = cls_pred::native::expanded(mask, {2, 3, 2});
  EXPECT_EQ(got.dims, (cls_pred::native::shape{2, 3, 2}));
  EXPECT_EQ(got.v, (std::vector<double>{1, 2, 1, 2, 1, 2, 3, 4, 3, 4, 3, 4}));
  // The last axis has length 2, and only an axis of 1 can be stretched, so asking for 3 must
  // throw.
  EXPECT_THROW(cls_pred::native::expanded(mask, {2, 3, 3}), std::invalid_argument);
  // A shape it would have to grow into is not one it expands to.
  EXPECT_THROW(cls_pred::native::expanded(mask, {2, 2}), std::invalid_argument);
}

}  // namespace
