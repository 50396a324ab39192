/*
 * Chains the Caffe reader, the ONNX exporter and the ONNX checker in memory, and optionally saves
 * the result. The file variant tests the output path first and writes last, so a failed conversion
 * leaves an existing output untouched.
 */
#include "cls_pred/network/convert_model.h"

#include <filesystem>

#include <fmt/format.h>

#include "cls_pred/caffe/net_reader.h"
#include "cls_pred/caffe/onnx_check.h"
#include "cls_pred/caffe/onnx_export.h"
#include "cls_pred/common/file_bytes.h"
#include "cls_pred/errors.h"

namespace cls_pred {

converted_model convert_model(const std::string& prototxt, const std::string& caffemodel) {
  converted_model m;
  m.bytes = caffe::export_onnx(caffe::read_net(prototxt, caffemodel), prototxt).model;
  caffe::check_onnx(m.bytes, prototxt);
  m.info = describe_onnx(m.bytes, prototxt);
  return m;
}

converted_model convert_model_file(const std::string& prototxt, const std::string& caffemodel, const std::string& out) {
  namespace fs = std::filesystem;
  std::error_code ec;
  // Compares the files themselves, not their spelling, so a link or relative path to an input is
  // caught too. With ec, an output that does not exist yet yields false instead of throwing.
  for (const std::string& input : {prototxt, caffemodel})
    if (fs::equivalent(out, input, ec))
      throw error(fmt::format("the ONNX model '{}' would replace the input '{}': give another file to write", out, input));
  if (fs::is_directory(out, ec)) throw error(fmt::format("cannot write '{}': it is a directory", out));
  converted_model m = convert_model(prototxt, caffemodel);
  write_file_bytes(out, m.bytes);
  return m;
}

}  // namespace cls_pred
