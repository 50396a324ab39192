/*
 * Turns a NetParameter message into the two files of a Caffe network: a text form with the blobs
 * removed and the full binary serialization. write_net writes the text file first, so a failure on
 * the second leaves the first in place.
 */
#include "caffe_writer/net_files.h"

#include <fstream>
#include <stdexcept>

#include <google/protobuf/text_format.h>

namespace caffe_writer {

namespace {
void write_file(const std::string& path, const std::string& bytes) {
  std::ofstream out(path, std::ios::binary);
  out << bytes;
  // Flushing before the test brings out errors that buffering would hide until the destructor,
  // where they would be lost.
  if (!out.flush()) throw std::runtime_error("cannot write " + path);
}
}  // namespace

std::string prototxt_of(const cls_pred::caffe_pb::NetParameter& net) {
  // Works on a copy, since the caller's message must keep its blobs for the binary file.
  cls_pred::caffe_pb::NetParameter text = net;
  for (auto& layer : *text.mutable_layer()) layer.clear_blobs();
  for (auto& layer : *text.mutable_layers()) layer.clear_blobs();
  std::string out;
  if (!google::protobuf::TextFormat::PrintToString(text, &out)) throw std::runtime_error("cannot print the prototxt");
  return out;
}

void write_net(const cls_pred::caffe_pb::NetParameter& net, const std::string& prototxt_path,
               const std::string& caffemodel_path) {
  write_file(prototxt_path, prototxt_of(net));
  write_file(caffemodel_path, net.SerializeAsString());
}

// The returned reference points into `net`, so the caller can go on to fill in parameters and
// blobs.
cls_pred::caffe_pb::LayerParameter& add_layer(cls_pred::caffe_pb::NetParameter& net, const std::string& name,
                                              const std::string& type, const std::vector<std::string>& bottoms,
                                              const std::vector<std::string>& tops) {
  auto& layer = *net.add_layer();
  layer.set_name(name);
  layer.set_type(type);
  for (const auto& b : bottoms) layer.add_bottom(b);
  for (const auto& t : tops) layer.add_top(t);
  return layer;
}

}  // namespace caffe_writer
