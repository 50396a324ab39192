#pragma once
/// A small Caffe network written as a real .prototxt and binary .caffemodel (current LayerParameter
/// format), for tests and the demo. The layers form a chain: each reads the blob the previous one wrote.
#include <cstdint>
#include <string>
#include <vector>

namespace caffe_writer {

enum class pool_method { max = 0, ave = 1 };

/// How the prototxt declares the input blob.
enum class input_style {
  input_layer,   ///< layer { type: "Input" input_param { shape { ... } } }
  input_fields,  ///< the older net-level input: "data" with input_shape (no shape when it is empty)
};

class network {
 public:
  /// `input_shape` is N x C x H x W.
  explicit network(std::vector<std::int64_t> input_shape, std::string input_name = "data",
                   input_style style = input_style::input_layer);

  /// Weights are num_output rows of C*H*W values in the input's C, H, W order; no bias when `bias` is empty.
  network& add_inner_product(const std::string& name, int num_output, std::vector<float> weights,
                             std::vector<float> bias = {});
  /// Weights are num_output x C x kernel x kernel; no bias when `bias` is empty.
  network& add_convolution(const std::string& name, int num_output, int kernel, int stride, int pad,
                           std::vector<float> weights, std::vector<float> bias = {});
  network& add_pooling(const std::string& name, pool_method method, int kernel, int stride);
  network& add_relu(const std::string& name);
  network& add_softmax(const std::string& name = "prob");

  /// Shape C x H x W of the last layer's output.
  std::vector<std::int64_t> output_shape() const { return shape_; }

  std::string prototxt() const;
  std::string caffemodel() const;
  /// Writes both files; throws std::runtime_error naming a file that cannot be written.
  void write(const std::string& prototxt_path, const std::string& caffemodel_path) const;

 private:
  struct blob {
    std::vector<std::int64_t> shape;
    std::vector<float> data;
  };
  struct layer {
    std::string name, type, bottom, top;
    std::vector<blob> blobs;
    std::vector<std::pair<int, std::int64_t>> params;  // field number and value of the layer's parameter message
    int param_field = 0;                                // LayerParameter field of that message; 0 for none
    std::string param_text;                             // the same parameters in prototxt form
  };
  layer& push(const std::string& name, const std::string& type);

  std::vector<std::int64_t> input_shape_;
  std::string input_name_;
  input_style style_;
  std::vector<std::int64_t> shape_;  // C, H, W flowing through the chain
  std::vector<layer> layers_;
};

}  // namespace caffe_writer
