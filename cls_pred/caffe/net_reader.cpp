/*
 * Turns Caffe text definitions and binary weights into one normalised NetParameter that holds only
 * `layer` entries. A definition is parsed, its net-level inputs become Input layers, old entries
 * are upgraded, the phase rules drop layers, and the bottoms are checked last. Weights pass a wire
 * check before protobuf parses them, then the same upgrade and blob normalisation. parse_net joins
 * the two by moving blobs across by layer name. The per-layer helpers throw errors without a file
 * or layer, so they have to run inside in_layer, which adds both.
 */
#include "cls_pred/caffe/net_reader.h"

#include <algorithm>
#include <climits>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include <fmt/format.h>
#include <google/protobuf/io/tokenizer.h>
#include <google/protobuf/io/zero_copy_stream_impl_lite.h>
#include <google/protobuf/text_format.h>

#include "cls_pred/caffe/blob.h"
#include "cls_pred/caffe/upgrade.h"
#include "cls_pred/caffe/wire_check.h"
#include "cls_pred/common/file_bytes.h"
#include "cls_pred/errors.h"

namespace cls_pred::caffe {
namespace {

namespace pb = google::protobuf;
using caffe_pb::LayerParameter;
using caffe_pb::NetParameter;

constexpr const char* definition_kind = "network definition";
constexpr const char* weights_kind = "weights file";

[[noreturn]] void fail(const char* kind, const std::string& file, const std::string& what) {
  throw error(fmt::format("{} '{}': {}", kind, file, what));
}

// `index` is zero-based and printed one-based: index 0 without a name gives "layer #1 (unnamed)".
std::string label(const std::string& layer_name, int index) {
  return layer_name.empty() ? fmt::format("layer #{} (unnamed)", index + 1) : fmt::format("layer '{}'", layer_name);
}

// Runs `step`, giving its errors the file and the layer.
template <typename Step>
void in_layer(const char* kind, const std::string& file, const std::string& where, Step step) {
  // Only cls_pred::error is caught and rewrapped; other exceptions pass through unchanged. A blob
  // error thus grows outwards: "blob 0: ..." becomes "weights file 'f': layer 'conv1': blob 0:
  // ...".
  try {
    step();
  } catch (const error& e) {
    fail(kind, file, where + ": " + e.what());
  }
}

// Has to run before the parsers: both take the size as an int, and the casts in parse_text and
// parse_weights rely on this bound. Exactly INT_MAX bytes still passes.
void check_size(std::string_view bytes, const char* kind, const std::string& file) {
  if (bytes.empty()) fail(kind, file, "is empty");
  if (bytes.size() > static_cast<std::size_t>(INT_MAX))
    fail(kind, file, fmt::format("is {} bytes, more than the 2 GiB a protobuf message may have", bytes.size()));
}

// Keeps the first error only, since one mistake can set off further ones. Line and column are
// protobuf's zero-based numbers; parse_text adds 1 when it prints them.
class first_error : public pb::io::ErrorCollector {
 public:
  void AddError(int line, pb::io::ColumnNumber column, const std::string& message) override {
    if (found) return;
    found = true;
    // The parameters hide the members of the same names, so `this->` is required here.
    this->line = line;
    this->column = column;
    this->message = message;
  }
  void AddWarning(int, pb::io::ColumnNumber, const std::string&) override {}

  bool found = false;
  int line = 0, column = 0;
  std::string message;
};

// The layer a text-format error is in: the parser adds an entry before it reads it and records
// its place once it has read it whole, so an entry without a place is the one that failed.
std::string failed_layer(const NetParameter& partial, const pb::TextFormat::ParseInfoTree& tree) {
  // `count` is both the number of entries and the one-based number of the last: with 3 entries it
  // looks up the place of index 2 and prints "layer #3". An empty result means the error lies
  // outside that entry.
  const auto last = [&](const char* field_name, int count, const std::string& name) -> std::string {
    if (count == 0) return {};
    const pb::FieldDescriptor* field = NetParameter::descriptor()->FindFieldByName(field_name);
    if (tree.GetLocation(field, count - 1).line >= 0) return {};
    return name.empty() ? fmt::format("layer #{}", count) : fmt::format("layer '{}'", name);
  };
  if (partial.layer_size()) return last("layer", partial.layer_size(), partial.layer(partial.layer_size() - 1).name());
  if (partial.layers_size()) return last("layers", partial.layers_size(), partial.layers(partial.layers_size() - 1).name());
  return {};
}

NetParameter parse_text(std::string_view text, const std::string& file) {
  check_size(text, definition_kind, file);
  pb::TextFormat::Parser parser;
  first_error errors;
  parser.RecordErrorsTo(&errors);
  // Files carry the parameters of layers (data sources, losses, solvers' fields) that we do
  // not read; Caffe's own definition would know them.
  parser.AllowUnknownField(true);
  // Caffe's messages nest a few deep; without a limit a file of nested braces overflows the stack.
  parser.SetRecursionLimit(64);
  // The tree must be attached before Parse runs, as failed_layer needs the places recorded up to
  // the error.
  pb::TextFormat::ParseInfoTree tree;
  parser.WriteLocationsTo(&tree);
  NetParameter net;
  pb::io::ArrayInputStream in(text.data(), static_cast<int>(text.size()));
  if (!parser.Parse(&in, &net)) {
    // After a failure `net` still holds what was read before the error, which is where the layer's
    // name comes from.
    const std::string layer = failed_layer(net, tree);
    fail(definition_kind, file,
         fmt::format("line {}, column {}{}: {} (not a Caffe network definition in protobuf's text format)",
                     errors.line + 1, errors.column + 1, layer.empty() ? "" : ", in " + layer,
                     errors.found ? errors.message : "cannot be parsed"));
  }
  return net;
}

// A rule is met when all the conditions it sets hold; a condition it leaves out does not restrict,
// so an empty rule meets any state. Level bounds are inclusive: with min_level 1, level 0 fails
// and level 1 passes. All of `stage` must be present and none of `not_stage`.
bool meets(const caffe_pb::NetStateRule& rule, const caffe_pb::NetState& state) {
  if (rule.has_phase() && rule.phase() != state.phase()) return false;
  if (rule.has_min_level() && state.level() < rule.min_level()) return false;
  if (rule.has_max_level() && state.level() > rule.max_level()) return false;
  const auto has = [&](const std::string& stage) {
    return std::find(state.stage().begin(), state.stage().end(), stage) != state.stage().end();
  };
  return std::all_of(rule.stage().begin(), rule.stage().end(), has) &&
         std::none_of(rule.not_stage().begin(), rule.not_stage().end(), has);
}

// Whether Caffe's TEST net holds the layer: any include rule met, or (without include rules)
// no exclude rule met.
bool in_test_phase(const LayerParameter& layer, const caffe_pb::NetState& state) {
  // in_layer supplies the layer's name for this error. A layer with no rules at all reaches the
  // last line, where none_of over an empty list is true, so it is kept.
  if (layer.include_size() && layer.exclude_size()) throw error("has both include and exclude rules");
  const auto met = [&](const caffe_pb::NetStateRule& r) { return meets(r, state); };
  if (layer.include_size()) return std::any_of(layer.include().begin(), layer.include().end(), met);
  return std::none_of(layer.exclude().begin(), layer.exclude().end(), met);
}

// shape_count is called only for the errors it throws; its result is dropped. A zero dimension
// gets past it, so the loop afterwards is what refuses 1 x 3 x 0 x 5.
void check_input_shape(const caffe_pb::BlobShape& shape) {
  const std::vector<std::int64_t> dims(shape.dim().begin(), shape.dim().end());
  if (dims.empty()) throw error("an input shape without dimensions");
  shape_count(dims);
  for (const std::int64_t d : dims)
    if (d < 1) throw error(fmt::format("the input shape {} has a dimension below 1", shape_text(dims)));
}

// The net-level inputs as Input layers, one per input, named after it.
std::vector<LayerParameter> input_layers(const NetParameter& net, const std::string& file) {
  // The counts are checked before any indexing. With input_dim, two inputs need 8 values: input 0
  // reads values 0 to 3, input 1 reads values 4 to 7. With input_shape there must be one shape per
  // input.
  const int n = net.input_size();
  if (n == 0) {
    if (net.input_dim_size() || net.input_shape_size())
      fail(definition_kind, file, "gives input_dim or input_shape without an input name");
    return {};
  }
  if (net.input_dim_size() && net.input_shape_size())
    fail(definition_kind, file, "gives its inputs' shapes both as input_dim and as input_shape");
  if (net.input_shape_size() && net.input_shape_size() != n)
    fail(definition_kind, file, fmt::format("names {} input{} but gives {} input_shape", n, n == 1 ? "" : "s",
                                            net.input_shape_size()));
  if (net.input_dim_size() && net.input_dim_size() != 4 * n)
    fail(definition_kind, file,
         fmt::format("names {} input{} but gives {} input_dim values; each input takes 4 (num, channels, height, width)",
                     n, n == 1 ? "" : "s", net.input_dim_size()));
  if (!net.input_dim_size() && !net.input_shape_size())
    fail(definition_kind, file, fmt::format("names the input '{}' without its shape (input_dim or input_shape)", net.input(0)));
  std::vector<LayerParameter> layers(static_cast<std::size_t>(n));
  for (int i = 0; i < n; ++i) {
    LayerParameter& layer = layers[static_cast<std::size_t>(i)];
    layer.set_name(net.input(i));
    layer.set_type("Input");
    layer.add_top(net.input(i));
    caffe_pb::BlobShape* shape = layer.mutable_input_param()->add_shape();
    if (net.input_shape_size()) *shape = net.input_shape(i);
    else for (int d = 0; d < 4; ++d) shape->add_dim(net.input_dim(4 * i + d));
    in_layer(definition_kind, file, fmt::format("input '{}'", net.input(i)), [&] { check_input_shape(*shape); });
  }
  return layers;
}

// Adds the zero-based blob index to the error; the caller's in_layer puts the layer and file in
// front.
void normalise_blobs(LayerParameter& layer) {
  for (int b = 0; b < layer.blobs_size(); ++b) {
    try {
      normalise_blob(*layer.mutable_blobs(b));
    } catch (const error& e) {
      throw error(fmt::format("blob {}: {}", b, e.what()));
    }
  }
}

// What every layer of the definition must be, whichever generation it came from.
void normalise_layer(LayerParameter& layer) {
  // Called only for layers the TEST phase keeps, so a dropped layer may lack a type or hold blobs
  // that would not pass.
  if (layer.type().empty()) throw error("has no type");
  // Folds the boolean ceil_mode into round_mode and clears it, so consumers have one field to
  // read. A ceil_mode of false gives FLOOR. Only a round_mode actually set in the file can
  // disagree; its default does not count.
  if (layer.has_pooling_param() && layer.pooling_param().has_ceil_mode()) {
    auto* pooling = layer.mutable_pooling_param();
    const auto mode = pooling->ceil_mode() ? caffe_pb::PoolingParameter::CEIL : caffe_pb::PoolingParameter::FLOOR;
    if (pooling->has_round_mode() && pooling->round_mode() != mode)
      throw error("pooling_param's ceil_mode and round_mode disagree");
    pooling->set_round_mode(mode);
    pooling->clear_ceil_mode();
  }
  // This covers Input layers written in the file. Those made from net-level inputs were checked in
  // input_layers and do not come through here.
  if (layer.type() == "Input")
    for (const auto& shape : layer.input_param().shape()) check_input_shape(shape);
  normalise_blobs(layer);
}

// Every bottom must be a top of an earlier layer: Caffe runs the layers in file order.
void check_bottoms(const NetParameter& net, const std::string& file) {
  // Walking backwards lets earlier layers overwrite later ones, leaving the first producer of each
  // top: for a blob written by layers 2 and 5, 5 is stored and then replaced by 2. It serves only
  // to word the error.
  std::unordered_map<std::string, int> first_top;
  for (int i = net.layer_size() - 1; i >= 0; --i)
    for (const auto& top : net.layer(i).top()) first_top[top] = i;
  std::unordered_set<std::string> available;
  for (int i = 0; i < net.layer_size(); ++i) {
    const LayerParameter& layer = net.layer(i);
    // The bottoms are looked up before the layer's own tops are added, so an in-place layer still
    // needs an earlier layer to produce its blob.
    for (const auto& bottom : layer.bottom()) {
      if (available.count(bottom)) continue;
      const auto later = first_top.find(bottom);
      if (later == first_top.end())
        fail(definition_kind, file, fmt::format("{} takes the bottom '{}', which no layer produces", label(layer.name(), i), bottom));
      fail(definition_kind, file,
           fmt::format("{} takes the bottom '{}', which only a later layer ({}) produces: a cycle, or layers out of order",
                       label(layer.name(), i), bottom, label(net.layer(later->second).name(), later->second)));
    }
    for (const auto& top : layer.top()) available.insert(top);
  }
}

}  // namespace

// The order of the steps matters: inputs go first so that later layers find them, old entries are
// upgraded before the phase rules are tested on them, and bottoms are checked once the dropped
// layers are gone.
NetParameter parse_definition(std::string_view prototxt, const std::string& name) {
  NetParameter text = parse_text(prototxt, name);
  if (text.layer_size() && text.layers_size())
    fail(definition_kind, name, "mixes `layer` entries with first-generation `layers` entries");
  NetParameter net;
  net.set_name(text.name());
  for (auto& input : input_layers(text, name)) net.add_layer()->Swap(&input);

  // The file's own level and stages stay in force; only the phase is overridden.
  caffe_pb::NetState state = text.state();
  state.set_phase(caffe_pb::TEST);
  std::vector<LayerParameter> layers;
  for (int i = 0; i < text.layers_size(); ++i)
    in_layer(definition_kind, name, label(text.layers(i).name(), i),
             [&] { layers.push_back(upgrade_layer(*text.mutable_layers(i))); });
  for (int i = 0; i < text.layer_size(); ++i) layers.emplace_back().Swap(text.mutable_layer(i));
  for (std::size_t i = 0; i < layers.size(); ++i) {
    LayerParameter& layer = layers[i];
    in_layer(definition_kind, name, label(layer.name(), static_cast<int>(i)), [&] {
      // This returns from the lambda only: the layer is left out and the loop goes on to the next.
      if (!in_test_phase(layer, state)) return;
      normalise_layer(layer);
      net.add_layer()->Swap(&layer);
    });
  }
  // A bottom whose sole producer was dropped by the phase rules is therefore an error here.
  check_bottoms(net, name);
  return net;
}

NetParameter parse_weights(std::string_view caffemodel, const std::string& name) {
  check_size(caffemodel, weights_kind, name);
  // The fault converts to true when there is one. Checking first gives the path and byte of the
  // damage, whereas ParseFromArray reports only success or failure.
  if (const wire_fault f = check_wire(caffemodel, *NetParameter::descriptor()))
    fail(weights_kind, name,
         fmt::format("{}: {} at byte {} (truncated, or not a Caffe model)", f.path.empty() ? "at the top level" : f.path,
                     f.what, f.at));
  NetParameter file;
  if (!file.ParseFromArray(caffemodel.data(), static_cast<int>(caffemodel.size())))
    fail(weights_kind, name, "cannot be read as a Caffe model");
  NetParameter weights;
  weights.set_name(file.name());
  // Upgraded `layers` entries come before `layer` entries in the result. That order counts in
  // parse_net, where the later of two layers of one name wins. No phase rules are applied to
  // weights.
  for (int i = 0; i < file.layers_size(); ++i) {
    caffe_pb::V1LayerParameter& v1 = *file.mutable_layers(i);
    in_layer(weights_kind, name, label(v1.name(), i), [&] {
      LayerParameter layer = upgrade_layer(v1);
      weights.add_layer()->Swap(&layer);
    });
  }
  for (int i = 0; i < file.layer_size(); ++i) weights.add_layer()->Swap(file.mutable_layer(i));
  for (int i = 0; i < weights.layer_size(); ++i) {
    LayerParameter& layer = *weights.mutable_layer(i);
    in_layer(weights_kind, name, label(layer.name(), i), [&] { normalise_blobs(layer); });
  }
  return weights;
}

NetParameter parse_net(std::string_view prototxt, const std::string& prototxt_name, std::string_view caffemodel,
                       const std::string& caffemodel_name) {
  NetParameter net = parse_definition(prototxt, prototxt_name);
  NetParameter weights = parse_weights(caffemodel, caffemodel_name);
  // By name, the later of two weights layers of one name winning, as Caffe copies them in order.
  std::unordered_map<std::string, LayerParameter*> by_name;
  // Layers without blobs are left out, so they neither replace an earlier layer of the same name
  // that has some nor wipe out blobs the definition holds.
  for (auto& layer : *weights.mutable_layer())
    if (layer.blobs_size()) by_name[layer.name()] = &layer;
  std::unordered_map<std::string, const LayerParameter*> taken;  // two layers of one name share
  for (auto& layer : *net.mutable_layer()) {
    // An unnamed layer keeps the definition's blobs, as there is no name to match it by.
    if (layer.name().empty()) continue;
    // The first layer of a name has already swapped the blobs out of `weights`, so a second one
    // copies them from that first layer. The pointers stay valid because no layers are added to
    // `net` in this loop.
    if (const auto t = taken.find(layer.name()); t != taken.end()) {
      *layer.mutable_blobs() = t->second->blobs();
      continue;
    }
    const auto w = by_name.find(layer.name());
    if (w == by_name.end()) continue;
    layer.mutable_blobs()->Swap(w->second->mutable_blobs());
    taken[layer.name()] = &layer;
  }
  return net;
}

NetParameter read_net(const std::string& prototxt, const std::string& caffemodel) {
  // The temporaries of this call live until parse_net returns, so its string views hold
  // throughout. The paths double as the names in errors.
  return parse_net(file_bytes(prototxt, definition_kind), prototxt, file_bytes(caffemodel, weights_kind), caffemodel);
}

}  // namespace cls_pred::caffe
