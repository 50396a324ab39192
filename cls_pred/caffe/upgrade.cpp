/*
 * Rebuilds a first-generation Caffe layer message as a second-generation one. upgrade_layer first
 * asks v2_type_name for the type string and throws on an empty answer, before it has changed its
 * argument. It then copies the common fields, swaps the blobs out of the old message and turns the
 * parallel lists of rates and decays into `param` entries. The typed parameter messages are copied
 * last, if present.
 */
#include "cls_pred/caffe/upgrade.h"

#include "cls_pred/errors.h"

namespace cls_pred::caffe {

// A table is needed because the names do not follow from the enum's spelling: TANH becomes TanH,
// LRN keeps its capitals and SOFTMAX_LOSS becomes SoftmaxWithLoss. The switch has no default, so a
// value without a case leaves it and reaches the empty return, as NONE does.
std::string v2_type_name(caffe_pb::V1LayerParameter::LayerType type) {
  using v1 = caffe_pb::V1LayerParameter;
  switch (type) {
    case v1::ABSVAL: return "AbsVal";
    case v1::ACCURACY: return "Accuracy";
    case v1::ARGMAX: return "ArgMax";
    case v1::BNLL: return "BNLL";
    case v1::CONCAT: return "Concat";
    case v1::CONTRASTIVE_LOSS: return "ContrastiveLoss";
    case v1::CONVOLUTION: return "Convolution";
    case v1::DATA: return "Data";
    case v1::DECONVOLUTION: return "Deconvolution";
    case v1::DROPOUT: return "Dropout";
    case v1::DUMMY_DATA: return "DummyData";
    case v1::EUCLIDEAN_LOSS: return "EuclideanLoss";
    case v1::ELTWISE: return "Eltwise";
    case v1::EXP: return "Exp";
    case v1::FLATTEN: return "Flatten";
    case v1::HDF5_DATA: return "HDF5Data";
    case v1::HDF5_OUTPUT: return "HDF5Output";
    case v1::HINGE_LOSS: return "HingeLoss";
    case v1::IM2COL: return "Im2col";
    case v1::IMAGE_DATA: return "ImageData";
    case v1::INFOGAIN_LOSS: return "InfogainLoss";
    case v1::INNER_PRODUCT: return "InnerProduct";
    case v1::LRN: return "LRN";
    case v1::MEMORY_DATA: return "MemoryData";
    case v1::MULTINOMIAL_LOGISTIC_LOSS: return "MultinomialLogisticLoss";
    case v1::MVN: return "MVN";
    case v1::POOLING: return "Pooling";
    case v1::POWER: return "Power";
    case v1::RELU: return "ReLU";
    case v1::SIGMOID: return "Sigmoid";
    case v1::SIGMOID_CROSS_ENTROPY_LOSS: return "SigmoidCrossEntropyLoss";
    case v1::SILENCE: return "Silence";
    case v1::SOFTMAX: return "Softmax";
    case v1::SOFTMAX_LOSS: return "SoftmaxWithLoss";
    case v1::SPLIT: return "Split";
    case v1::SLICE: return "Slice";
    case v1::TANH: return "TanH";
    case v1::WINDOW_DATA: return "WindowData";
    case v1::THRESHOLD: return "Threshold";
    case v1::NONE: break;
  }
  return {};
}

caffe_pb::LayerParameter upgrade_layer(caffe_pb::V1LayerParameter& v1) {
  const std::string type = v2_type_name(v1.type());
  // Checked ahead of the blob swap, so a refused layer still has its blobs when the caller handles
  // the error.
  if (type.empty()) throw error("a first-generation layer without a type");
  caffe_pb::LayerParameter layer;
  layer.set_name(v1.name());
  layer.set_type(type);
  *layer.mutable_bottom() = v1.bottom();
  *layer.mutable_top() = v1.top();
  *layer.mutable_include() = v1.include();
  *layer.mutable_exclude() = v1.exclude();
  *layer.mutable_loss_weight() = v1.loss_weight();
  // The new layer's list is still empty, so the swap leaves `v1` without blobs and spares holding
  // the weights twice.
  layer.mutable_blobs()->Swap(v1.mutable_blobs());
  // Entry i of `param` belongs to blob i, so the order of the rates has to be kept.
  for (int i = 0; i < v1.blobs_lr_size(); ++i) layer.add_param()->set_lr_mult(v1.blobs_lr(i));
  for (int i = 0; i < v1.weight_decay_size(); ++i) {
    while (layer.param_size() <= i) layer.add_param();
    // The decay list may be longer than the rate list: with one rate and two decays, the second
    // pass adds an entry that has a decay_mult and no lr_mult. With fewer decays than rates, the
    // later entries keep decay_mult unset.
    layer.mutable_param(i)->set_decay_mult(v1.weight_decay(i));
  }
  // The parameter messages are the same in both generations, under other field numbers.
  if (v1.has_argmax_param()) *layer.mutable_argmax_param() = v1.argmax_param();
  // Each copy is guarded because calling a mutable_ accessor marks the field as present, even if
  // nothing is written to it. Without the test, the result would claim parameters that the old
  // layer never set. Another parameter message would need its own line in this form.
  if (v1.has_concat_param()) *layer.mutable_concat_param() = v1.concat_param();
  if (v1.has_convolution_param()) *layer.mutable_convolution_param() = v1.convolution_param();
  if (v1.has_dropout_param()) *layer.mutable_dropout_param() = v1.dropout_param();
  if (v1.has_eltwise_param()) *layer.mutable_eltwise_param() = v1.eltwise_param();
  if (v1.has_exp_param()) *layer.mutable_exp_param() = v1.exp_param();
  if (v1.has_inner_product_param()) *layer.mutable_inner_product_param() = v1.inner_product_param();
  if (v1.has_lrn_param()) *layer.mutable_lrn_param() = v1.lrn_param();
  if (v1.has_pooling_param()) *layer.mutable_pooling_param() = v1.pooling_param();
  if (v1.has_power_param()) *layer.mutable_power_param() = v1.power_param();
  if (v1.has_relu_param()) *layer.mutable_relu_param() = v1.relu_param();
  if (v1.has_sigmoid_param()) *layer.mutable_sigmoid_param() = v1.sigmoid_param();
  if (v1.has_softmax_param()) *layer.mutable_softmax_param() = v1.softmax_param();
  if (v1.has_slice_param()) *layer.mutable_slice_param() = v1.slice_param();
  if (v1.has_tanh_param()) *layer.mutable_tanh_param() = v1.tanh_param();
  return layer;
}

}  // namespace cls_pred::caffe
