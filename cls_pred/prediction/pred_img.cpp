// One image: weights check, network, image check, resize, optional gray/Otsu, then every piece
// (split part x crop) through the network, the pieces' vote and the threshold filter.
#include <array>
#include <exception>
#include <filesystem>
#include <system_error>
#include <tuple>

#include <opencv2/imgproc.hpp>

#include "cls_pred/cls_pred.h"
#include "cls_pred/common/clock.h"
#include "cls_pred/network/input_settings.h"
#include "cls_pred/network/onnx_model.h"
#include "cls_pred/prediction/image_package.h"
#include "cls_pred/prediction/pred_img_batch.h"
#include "cls_pred/prediction/vote.h"

namespace cls_pred {

namespace {

bool path_exists(const std::string& path) {
  std::error_code ec;
  return std::filesystem::exists(path, ec);
}

/// Ends `s` with an absent verdict: nothing goes through the network.
image_steps without_verdict(image_steps s) {
  s.tm.tm_pred_total = s.elapsed();
  s.done = pred_record{std::nullopt, s.tm, {}, {}, 0, 0};
  return s;
}

/// The image at the size the options ask for, gray (and Otsu-thresholded) when they say so.
cv::Mat resized_image(const args& a, const cv::Mat& im_inp, image_steps& s) {
  cv::Mat im_resize;
  {
    scoped_timer timer(s.tm.tm_resize);
    int resize_w = a.get_int32("resize_w"), resize_h = a.get_int32("resize_h");
    // torchvision's Resize(N): the package's resize of one side, the shorter one, to N.
    if (const int shorter = read_resize_shorter(a); shorter > 0)
      std::tie(resize_w, resize_h) = shorter_side_targets(im_inp.cols, im_inp.rows, shorter);
    auto resized = image_ops().resize(im_inp, resize_w, resize_h, a.get_real("resize_scale"));
    im_resize = resized.image;
    if (im_resize.empty() || im_resize.dims != 2)
      throw error("resize_image.resize returned an image without two dimensions");
    log_debug("im_resize: w({}) x h({}) -> w({}) x h({}), scale_w={}, scale_h={}", im_inp.cols, im_inp.rows,
              im_resize.cols, im_resize.rows, str(value(resized.scale_w)), str(value(resized.scale_h)));
  }
  log_debug("resize_image={:.3f}, tm_total={:.3f}", s.tm.tm_resize, s.elapsed());

  if (!a.is_on("gray_image")) return im_resize;
  cv::Mat gray;
  cv::cvtColor(im_resize, gray, cv::COLOR_BGR2GRAY);
  if (a.is_on("thresh_image")) cv::threshold(gray, gray, 0, 255, cv::THRESH_BINARY | cv::THRESH_OTSU);
  // Into a new matrix: im_resize may be a view of the caller's image.
  cv::Mat bgr;
  cv::cvtColor(gray, bgr, cv::COLOR_GRAY2BGR);
  return bgr;
}

/// Every split part's crops (the part itself when it has none), each at the network's input size.
std::vector<cv::Mat> pieces_of(const args& a, const cv::Mat& image) {
  const int data_size = a.get_int32("data_size");
  const std::string crop_type = a.get_text("crop_type").value_or("");
  const int crop_x = a.get_int32("crop_x"), crop_y = a.get_int32("crop_y");
  const int crop_w = a.get_int32("crop_w"), crop_h = a.get_int32("crop_h");
  const int crop_r = a.get_int32("crop_r"), crop_num = a.get_int32("crop_num");

  const auto split_imgs =
      image_ops().split(image, a.get_int32("splits_num"), a.get_int32("splits_kernel"), a.get_int32("splits_pad")).parts;
  if (split_imgs.empty()) throw error("split_image.split returned no split parts: nothing to classify");
  std::vector<cv::Mat> pieces;
  for (const cv::Mat& split_img : split_imgs) {
    auto crop_imgs = image_ops().crop(split_img, crop_type, crop_x, crop_y, crop_w, crop_h, crop_r, crop_num).crops;
    if (crop_imgs.empty()) crop_imgs.push_back(split_img);
    for (const cv::Mat& crop_img : crop_imgs) {
      cv::Mat piece;
      cv::resize(crop_img, piece, cv::Size(data_size, data_size));
      pieces.push_back(piece);
    }
  }
  return pieces;
}

}  // namespace

double image_steps::elapsed() const { return spent + clock_seconds() - since; }
void image_steps::pause() { spent += clock_seconds() - since; }
void image_steps::resume() { since = clock_seconds(); }

image_steps prepare_image(cls_pred& p, const cv::Mat& im_inp) {
  const args& a = p._args;
  image_steps s;
  if (log_enabled(log_level::debug)) log_debug("cls image with args: {}", a.to_string());
  s.resume();

  // An ONNX model holds its weights and may come alone to --def.
  auto caffemodel = a.get_text("caffemodel");
  if (!caffemodel) caffemodel = a.get_text("prototxt");
  if (!caffemodel || (!a.get_text("caffemodel") && !is_onnx_file(*caffemodel)))
    throw error("option caffemodel (--net) is not set: no weights file to predict with");
  if (!path_exists(*caffemodel)) {
    log_error("{} not exist!", *caffemodel);
    return without_verdict(std::move(s));
  }
  {
    scoped_timer timer(s.tm.tm_init);
    p.init_caffe();
  }
  if (im_inp.empty() || im_inp.dims < 2) {
    log_error("incorrect image!");
    return without_verdict(std::move(s));
  }

  const cv::Mat image = resized_image(a, im_inp, s);
  // A failed earlier load can leave the network without its transformer; later calls skip the
  // load, so say so instead of running a half-built network.
  if (!p._caffe_net) throw error("pred_img: no network is loaded (init_caffe left it unset)");
  if (!p._transformer) throw error("pred_img: the network has no input transformer (an earlier init_caffe failed part-way)");
  s.pieces = pieces_of(a, image);
  return s;
}

namespace {

/// One piece's output through parse_result into the vote; `tm_detect` is the piece's
/// preprocessing, forward and read-out.
void vote(cls_pred& p, image_steps& s, const cv::Mat& predictions, double tm_detect) {
  s.tm.tm_detect = tm_detect;
  log_debug("im_detect={:.3f}, tm_total={:.3f}", tm_detect, s.elapsed());
  const det_dict results = p.parse_result(predictions);
  if (log_enabled(log_level::debug)) log_debug("{}", results.to_string());
  s.mark_dets = results;
  if (results.empty()) throw error("pred_img: the network output has no values to choose a class from");
  const auto [max_key, max_conf] = top_class(results);
  log_debug("{}, {}", max_key, max_conf);
  const auto best = s.tally.max_confs().find(max_key);
  if (!best) s.best_pieces.emplace_back(max_key, results);
  else if (max_conf > *best)
    for (auto& [name, dets] : s.best_pieces)
      if (name == max_key) dets = results;
  s.tally.add(max_key, max_conf);
  ++s.voted;
}

/// The verdict and both filters.
pred_record conclude(cls_pred& p, image_steps& s) {
  const auto [max_key, max_conf] = s.tally.verdict();
  det_dict result_dets;
  result_dets.set(max_key, max_conf);
  det_dict verdict_piece_dets;
  for (auto& [name, dets] : s.best_pieces)
    if (name == max_key) verdict_piece_dets = std::move(dets);
  result_dets = p.filter_confidence(result_dets);
  det_dict mark_dets;
  {
    scoped_timer timer(s.tm.tm_filter);
    mark_dets = p.filter_confidence(s.mark_dets);
  }
  log_debug("filter_conf={:.3f}, tm_total={:.3f}", s.tm.tm_filter, s.elapsed());
  s.tm.tm_pred_total = s.elapsed();
  return {std::move(result_dets), s.tm, std::move(mark_dets), std::move(verdict_piece_dets), s.voted,
          s.tally.count(max_key)};
}

}  // namespace

pred_record cls_pred::pred_img(const cv::Mat& im_inp) {
  image_steps s = prepare_image(*this, im_inp);
  if (s.done) return std::move(*s.done);
  for (const cv::Mat& piece : s.pieces) {
    double tm_detect = 0;
    cv::Mat predictions;
    {
      scoped_timer timer(tm_detect);
      predictions = _caffe_net->forward(*_transformer, piece);
    }
    vote(*this, s, predictions, tm_detect);
  }
  return conclude(*this, s);
}

std::vector<pred_img_outcome> finish_images(cls_pred& p, const std::vector<image_steps*>& images,
                                            const std::function<void(std::size_t)>& turn_of) {
  std::vector<pred_img_outcome> out(images.size());
  // Every piece written by the transformer into its place in one N x C x S x S input.
  const std::array<int, 4> one = p._transformer->input_shape();
  std::size_t count = 0;
  for (const image_steps* s : images) count += s->pieces.size();
  const int shape[] = {static_cast<int>(count), one[1], one[2], one[3]};
  cv::Mat input(4, shape, CV_32F);
  const std::size_t each = static_cast<std::size_t>(one[1]) * one[2] * one[3];
  std::size_t at = 0;
  for (const image_steps* s : images)
    for (const cv::Mat& piece : s->pieces) p._transformer->preprocess_into("data", piece, input.ptr<float>() + each * at++);
  double pass = 0;
  cv::Mat predictions;
  std::exception_ptr failed;
  try {
    scoped_timer timer(pass);
    predictions = p._caffe_net->forward(input);
  } catch (...) {
    failed = std::current_exception();
  }
  const double share = pass / static_cast<double>(std::max<std::size_t>(count, 1));
  int row = 0;
  for (std::size_t i = 0; i < images.size(); ++i) {
    turn_of(i);
    if (failed) {
      out[i].failure = failed;
      continue;
    }
    image_steps& s = *images[i];
    s.spent += share * static_cast<double>(s.pieces.size());
    s.resume();
    try {
      for (std::size_t piece = 0; piece < s.pieces.size(); ++piece) vote(p, s, predictions.row(row++), share);
      out[i].record = conclude(p, s);
    } catch (...) {
      out[i].failure = std::current_exception();
    }
  }
  return out;
}

}  // namespace cls_pred
