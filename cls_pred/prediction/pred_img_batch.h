#pragma once
/// pred_img in two halves, so that the pieces of several images go through the network in one
/// forward pass, as a parallel run's workers may do on a network whose pass is short (off by
/// default: measured, it did not pay; parallel_run.cpp). The records, log lines and errors are
/// each image's own, as pred_img gives them; only the times differ (each image counts its share
/// of the pass).
#include <exception>
#include <functional>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <opencv2/core.hpp>

#include "cls_pred/prediction/det_dict.h"
#include "cls_pred/prediction/records.h"
#include "cls_pred/prediction/vote.h"

namespace cls_pred {

class cls_pred;

/// One image on its way through pred_img's steps: the pieces ready for the network, then their
/// votes. Its time is the sum of the steps spent on it.
struct image_steps {
  double spent = 0;  // seconds of the steps done, up to `since`
  double since = 0;  // clock at the start of the step under way
  tm_record tm;
  std::optional<pred_record> done;  // a failure reported by value: nothing goes through the network
  std::vector<cv::Mat> pieces;      // data_size x data_size, in split-then-crop order
  vote_tally tally;
  // Per class that won a piece, the probabilities of its best-confidence piece (as the tally
  // keeps the best confidence: a later piece replaces it only with a strictly higher one).
  std::vector<std::pair<std::string, det_dict>> best_pieces;
  det_dict mark_dets;
  std::size_t voted = 0;

  double elapsed() const;
  void pause();
  void resume();
};

/// pred_img up to the network: the checks, the resize, gray/Otsu, split, crop and each piece's
/// resize to the network's input. `done` holds the record when it failed by value.
image_steps prepare_image(cls_pred& p, const cv::Mat& im_inp);

/// One image's prediction, or the error it raised.
struct pred_img_outcome {
  pred_record record;
  std::exception_ptr failure;
};

/// The rest of pred_img for each of `images` (prepared with the same options, none `done`):
/// every piece of all of them in one forward pass of `p`'s network, then each image's votes and
/// filters through `p` (parse_result, filter_confidence). `turn_of(k)` is called before image
/// k's own steps, so the caller can route its log lines.
std::vector<pred_img_outcome> finish_images(cls_pred& p, const std::vector<image_steps*>& images,
                                            const std::function<void(std::size_t)>& turn_of);

}  // namespace cls_pred
