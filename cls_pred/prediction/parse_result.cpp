/*
 * Turns the first row of the network's output into a dictionary, pairing value i with name i of
 * _model_class.
 */
#include <fmt/format.h>
#include <opencv2/core.hpp>

#include "cls_pred/cls_pred.h"

namespace cls_pred {
namespace {

std::string array_text(const cv::Mat& m) {
  if (m.empty()) return "[]";
  cv::Mat f;
  // Folds the channels into columns and converts to float, so the loops below can use at<float>
  // whatever the depth.
  m.reshape(1, m.rows).convertTo(f, CV_32F);
  std::string out = "[";
  for (int r = 0; r < f.rows; ++r) {
    out += r ? " [" : "[";
    for (int c = 0; c < f.cols; ++c) out += fmt::format(c ? " {}" : "{}", f.at<float>(r, c));
    out += "]";
  }
  return out + "]";
}

}  // namespace

det_dict cls_pred::parse_result(const cv::Mat& predictions) {
  log_debug("-------------- parse_result --------------");
  if (log_enabled(log_level::debug)) log_debug("{}", array_text(predictions));
  det_dict result_dict;
  if (predictions.empty() || predictions.rows == 0) return result_dict;
  if (predictions.dims > 2) throw error("parse_result: the network output must be rows x columns");
  cv::Mat row;
  predictions.row(0).convertTo(row, CV_32F);
  // Channels survive convertTo, so a 1 x 1 output with 3 channels counts as 3 values.
  const int num = row.cols * row.channels();
  const float* confidencs = row.ptr<float>(0);
  result_dict.reserve(static_cast<std::size_t>(num));
  for (int i = 0; i < num; ++i) {
    // Fewer outputs than names is accepted and the spare names are left out. With 2 names and 3
    // outputs the error comes at i = 2.
    if (static_cast<std::size_t>(i) >= _model_class.size())
      throw error(fmt::format("parse_result: the network gives {} outputs but the class list has only {} names",
                              num, _model_class.size()));
    result_dict.set(_model_class[i], confidencs[i]);
  }
  return result_dict;
}

}  // namespace cls_pred
