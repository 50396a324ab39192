/*
 * Recognises serialized ONNX models by their first two bytes and extracts what a parsed graph
 * declares about itself. The two-byte test also gates the full parse, so bytes that fail it never
 * reach protobuf. Nothing is kept between calls: each description is built afresh from the bytes
 * given.
 */
#include "cls_pred/network/onnx_model.h"

#include <algorithm>
#include <fstream>
#include <set>

#include <fmt/format.h>
#include <onnx/onnx_pb.h>

#include "cls_pred/errors.h"

namespace cls_pred {
namespace {

onnx_tensor tensor_of(const onnx::ValueInfoProto& v) {
  onnx_tensor t{v.name(), {}};
  // A scalar has a shape with no dimensions, so its dims end up empty just like those of an
  // unknown shape.
  if (v.type().has_tensor_type() && v.type().tensor_type().has_shape())
    for (const auto& d : v.type().tensor_type().shape().dim())
      t.dims.push_back(d.has_dim_value() && d.dim_value() > 0 ? d.dim_value() : -1);
  return t;
}

}  // namespace

bool looks_like_onnx(std::string_view bytes) noexcept {
  // Tag 0x08 is field 1 as a varint; ONNX writers put the IR version (3 to 10 today) first.
  return bytes.size() >= 2 && static_cast<unsigned char>(bytes[0]) == 0x08 && bytes[1] >= 1 && bytes[1] < 0x7f;
}

bool is_onnx_file(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  char head[2] = {};
  // A file shorter than two bytes makes the read fail, so the result is false.
  return in.read(head, sizeof head) && looks_like_onnx(std::string_view(head, sizeof head));
}

onnx_model_info describe_onnx(const std::string& bytes, const std::string& source) {
  onnx::ModelProto model;
  if (!looks_like_onnx(bytes) || !model.ParseFromString(bytes) || !model.has_graph())
    throw error(fmt::format("'{}' is not an ONNX model (cannot read it as one)", source));
  onnx_model_info info;
  info.ir_version = model.ir_version();
  // Both spellings mean the default domain; opset stays 0 if neither is imported.
  for (const auto& o : model.opset_import())
    if (o.domain().empty() || o.domain() == "ai.onnx") info.opset = o.version();
  const auto& g = model.graph();
  // A graph may list its weights among its inputs as well, so their names are gathered first to
  // filter them out below.
  std::set<std::string> weights;
  for (const auto& w : g.initializer()) weights.insert(w.name());
  for (const auto& i : g.input())
    if (!weights.count(i.name())) info.inputs.push_back(tensor_of(i));
  for (const auto& o : g.output()) info.outputs.push_back(tensor_of(o));
  return info;
}

std::string tensor_text(const onnx_tensor& t) {
  std::string s = t.name;
  // Dims {-1, 3, 224} of a tensor "image" give "image ? x 3 x 224".
  for (std::size_t i = 0; i < t.dims.size(); ++i)
    s += (i ? " x " : " ") + (t.dims[i] < 0 ? std::string("?") : std::to_string(t.dims[i]));
  return s;
}

}  // namespace cls_pred
