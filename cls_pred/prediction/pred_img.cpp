// One image: weights check, network, image check, resize, optional gray/Otsu, then every piece
// (split part x crop) through the network, the pieces' vote and the threshold filter.
#include <filesystem>
#include <system_error>

#include <opencv2/imgproc.hpp>

#include "cls_pred/cls_pred.h"
#include "cls_pred/prediction/image_package.h"
#include "cls_pred/prediction/vote.h"
#include "cls_pred/setup/clock.h"

namespace cls_pred {

namespace {

bool path_exists(const std::string& path) {
  std::error_code ec;
  return std::filesystem::exists(path, ec);
}

}  // namespace

pred_record cls_pred::pred_img(const cv::Mat& im_inp) {
  if (log_enabled(log_level::debug)) log_debug("cls image with args: {}", _args.to_string());
  const double start = clock_seconds();
  const auto elapsed = [start] { return clock_seconds() - start; };
  tm_record tm;
  det_dict result_dets;
  det_dict mark_dets;

  const auto caffemodel = _args.get_text("caffemodel");
  if (!caffemodel) throw error("option caffemodel (--net) is not set: no weights file to predict with");
  if (!path_exists(*caffemodel)) {
    log_error("{} not exist!", *caffemodel);
    tm.tm_pred_total = elapsed();
    return {std::nullopt, tm, {}};
  }

  double t = clock_seconds();
  init_caffe();
  tm.tm_init = clock_seconds() - t;

  if (im_inp.empty() || im_inp.dims < 2) {
    log_error("incorrect image!");
    tm.tm_pred_total = elapsed();
    return {std::nullopt, tm, {}};
  }
  const int h_inp = im_inp.rows, w_inp = im_inp.cols;

  t = clock_seconds();
  auto resized = image_ops().resize(im_inp, _args.get_int32("resize_w"),
                                    _args.get_int32("resize_h"), _args.get_real("resize_scale"));
  cv::Mat im_resize = resized.image;
  if (im_resize.empty() || im_resize.dims != 2)
    throw error("resize_image.resize returned an image without two dimensions");
  log_debug("im_resize: w({}) x h({}) -> w({}) x h({}), scale_w={}, scale_h={}", w_inp, h_inp, im_resize.cols,
            im_resize.rows, str(value(resized.scale_w)), str(value(resized.scale_h)));
  tm.tm_resize = clock_seconds() - t;
  log_debug("resize_image={:.3f}, tm_total={:.3f}", tm.tm_resize, elapsed());

  if (_args.is_on("gray_image")) {
    cv::Mat gray;
    cv::cvtColor(im_resize, gray, cv::COLOR_BGR2GRAY);
    if (_args.is_on("thresh_image")) cv::threshold(gray, gray, 0, 255, cv::THRESH_BINARY | cv::THRESH_OTSU);
    // Into a new matrix: im_resize may be a view of the caller's image.
    cv::Mat bgr;
    cv::cvtColor(gray, bgr, cv::COLOR_GRAY2BGR);
    im_resize = bgr;
  }

  // A failed earlier load can leave the network without its transformer; later calls skip the
  // load, so say so instead of running a half-built network.
  if (!_caffe_net) throw error("pred_img: no network is loaded (init_caffe left it unset)");
  if (!_transformer) throw error("pred_img: the network has no input transformer (an earlier init_caffe failed part-way)");

  const int data_size = _args.get_int32("data_size");
  const std::string crop_type = _args.get_text("crop_type").value_or("");
  const int crop_x = _args.get_int32("crop_x"), crop_y = _args.get_int32("crop_y");
  const int crop_w = _args.get_int32("crop_w"), crop_h = _args.get_int32("crop_h");
  const int crop_r = _args.get_int32("crop_r"), crop_num = _args.get_int32("crop_num");

  vote_tally tally;
  // Per class that won a piece, the probabilities of its best-confidence piece (as the tally
  // keeps the best confidence: a later piece replaces it only with a strictly higher one).
  std::vector<std::pair<std::string, det_dict>> best_pieces;
  std::size_t pieces = 0;
  const auto split_imgs = image_ops().split(im_resize, _args.get_int32("splits_num"),
                                            _args.get_int32("splits_kernel"),
                                            _args.get_int32("splits_pad")).parts;
  if (split_imgs.empty()) throw error("split_image.split returned no split parts: nothing to classify");
  for (const cv::Mat& split_img : split_imgs) {
    auto crop_imgs = image_ops().crop(split_img, crop_type, crop_x, crop_y, crop_w, crop_h, crop_r, crop_num).crops;
    if (crop_imgs.empty()) crop_imgs.push_back(split_img);
    for (const cv::Mat& crop_img : crop_imgs) {
      cv::Mat piece;
      cv::resize(crop_img, piece, cv::Size(data_size, data_size));
      t = clock_seconds();
      const cv::Mat predictions = _caffe_net->forward(_transformer->preprocess("data", piece));
      tm.tm_detect = clock_seconds() - t;
      log_debug("im_detect={:.3f}, tm_total={:.3f}", tm.tm_detect, elapsed());
      const det_dict results = parse_result(predictions);
      if (log_enabled(log_level::debug)) log_debug("{}", results.to_string());
      mark_dets = results;
      if (results.empty()) throw error("pred_img: the network output has no values to choose a class from");
      const auto [max_key, max_conf] = top_class(results);
      log_debug("{}, {}", max_key, max_conf);
      const auto best = tally.max_confs().find(max_key);
      if (!best) best_pieces.emplace_back(max_key, results);
      else if (max_conf > *best)
        for (auto& [name, dets] : best_pieces)
          if (name == max_key) dets = results;
      tally.add(max_key, max_conf);
      ++pieces;
    }
  }

  const auto [max_key, max_conf] = tally.verdict();
  result_dets.set(max_key, max_conf);
  det_dict verdict_piece_dets;
  for (auto& [name, dets] : best_pieces)
    if (name == max_key) verdict_piece_dets = std::move(dets);
  result_dets = filter_confidence(result_dets);
  t = clock_seconds();
  mark_dets = filter_confidence(mark_dets);
  tm.tm_filter = clock_seconds() - t;
  log_debug("filter_conf={:.3f}, tm_total={:.3f}", tm.tm_filter, elapsed());
  tm.tm_pred_total = elapsed();
  return {std::move(result_dets), tm, std::move(mark_dets), std::move(verdict_piece_dets), pieces,
          tally.count(max_key)};
}

}  // namespace cls_pred
