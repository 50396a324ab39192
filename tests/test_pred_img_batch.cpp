// pred_img in halves with one forward pass for many images, against pred_img one image at a
// time on the real CIFAR-10 quick model: the same records and log lines (times aside), with one
// piece per image and with several, an unusable image among them.
#include <regex>

#include <gtest/gtest.h>
#include <opencv2/imgcodecs.hpp>

#include "cls_pred/cls_pred.h"
#include "cls_pred/prediction/pred_img_batch.h"
#include "fixtures/capture.h"
#include "fixtures/shared_models.h"

using namespace cls_pred;

namespace {

// Runs every image twice through one predictor: first through pred_img, which gives the reference
// records and log lines, then through prepare_image and finish_images, whose results must match.
// Preparation settles the unusable image by setting done, so only the rest go to the pass, and
// index leads from a place in the pass back to the place in images. Both rounds read the host's
// one line buffer, so it is cleared between images to credit each line to the right one.
std::string masked(const std::string& text) {
  // The lookahead limits a match to exactly three decimals: 0.123 becomes T, while 0.1234 stays as
  // it is and is still compared.
  static const std::regex time(R"(\d+\.\d{3}(?![0-9]))");
  return std::regex_replace(text, time, "T");
}

std::vector<std::string> texts(const std::vector<fixtures::log_line>& lines) {
  std::vector<std::string> out;
  // The level is put in front of the text, so the same message logged at another level counts as a
  // difference.
  for (const auto& l : lines) out.push_back(std::to_string(static_cast<int>(l.level)) + " " + masked(l.text));
  return out;
}

// Times are left out, since two runs never measure quite the same; the test checks tm_pred on its
// own.
void expect_same(const pred_record& batched, const pred_record& single) {
  EXPECT_EQ(batched.result_dets, single.result_dets);
  EXPECT_EQ(batched.mark_dets, single.mark_dets);
  EXPECT_EQ(batched.verdict_piece_dets, single.verdict_piece_dets);
  EXPECT_EQ(batched.pieces, single.pieces);
  EXPECT_EQ(batched.votes, single.votes);
}

TEST(pred_img_batch, one_pass_for_many_images_gives_what_pred_img_gives) {
  std::string reason;
  if (!fixtures::have_shared(&reason)) GTEST_SKIP() << reason;
  const auto m = fixtures::load_shared_model("cifar10_quick_bgr");
  std::vector<cv::Mat> images;
  int n = 0;
  for (const auto& [file, label] : fixtures::shared_labels("cifar10"))
    if (n++ % 50 == 0) images.push_back(cv::imread(fixtures::shared_images("cifar10") + "/" + file));
  // The checks on steps[3] and single[3] below rely on this position.
  images.insert(images.begin() + 3, cv::Mat());  // "incorrect image!": reported by value, not in the pass

  for (const std::vector<std::string>& pieces :
       {std::vector<std::string>{}, {"--splits_num", "3", "--splits_kernel", "2", "--crop_type", "multi", "--crop_w",
                                     "12", "--crop_h", "12", "--crop_num", "5"}}) {
    SCOPED_TRACE(pieces.empty() ? "one piece each" : "ten pieces each");
    threshold_map thresholds;
    for (const auto& c : m.labels) thresholds[c] = 0.4;
    std::vector<std::string> a{"--def", m.prototxt, "--net", m.caffemodel, "--mean", m.mean_file,
                               "--data_size", "32", "--force_cpu", "1"};
    a.insert(a.end(), pieces.begin(), pieces.end());
    fixtures::host_guard g;
    set_log_threshold(log_level::debug);
    ::cls_pred::cls_pred p(fixtures::config(m.labels, thresholds), a);
    p.init_caffe();

    std::vector<pred_record> single;
    std::vector<std::vector<std::string>> single_lines;
    for (const cv::Mat& im : images) {
      g.host->lines.clear();
      single.push_back(p.pred_img(im));
      single_lines.push_back(texts(g.host->lines));
    }

    std::vector<image_steps> steps;
    std::vector<std::vector<std::string>> lines(images.size());
    for (std::size_t k = 0; k < images.size(); ++k) {
      g.host->lines.clear();
      steps.push_back(prepare_image(p, images[k]));
      lines[k] = texts(g.host->lines);
    }
    std::vector<image_steps*> to_pass;
    std::vector<std::size_t> index;
    // Pointers into steps are taken only once it is full, because a push_back that reallocates
    // would leave them dangling.
    for (std::size_t k = 0; k < steps.size(); ++k)
      if (!steps[k].done) {
        to_pass.push_back(&steps[k]);
        index.push_back(k);
      }
    ASSERT_EQ(to_pass.size(), images.size() - 1);
    EXPECT_EQ(single[0].pieces, pieces.empty() ? 1u : 10u);
    ASSERT_TRUE(steps[3].done);
    expect_same(*steps[3].done, single[3]);
    EXPECT_EQ(lines[3], single_lines[3]);

    // Each image's lines: those of its preparation, then those logged after its turn began.
    std::vector<std::vector<std::string>> after(to_pass.size());
    // Empty until the first turn begins, which lets flush tell lines of the pass itself from lines
    // of an image.
    std::optional<std::size_t> current;
    g.host->lines.clear();
    const auto flush = [&] {
      if (current) after[*current] = texts(g.host->lines);
      else EXPECT_TRUE(g.host->lines.empty()) << "the pass itself logs nothing";
      g.host->lines.clear();
    };
    // The callback's k counts within to_pass, not images. Each call first stores the lines of the
    // image before it, then moves on.
    const auto outcomes = finish_images(p, to_pass, [&](std::size_t k) {
      flush();
      current = k;
    });
    // No further turn follows the last image, so its lines are collected here.
    flush();
    ASSERT_EQ(outcomes.size(), to_pass.size());
    for (std::size_t k = 0; k < outcomes.size(); ++k) {
      ASSERT_FALSE(outcomes[k].failure) << k;
      expect_same(outcomes[k].record, single[index[k]]);
      std::vector<std::string> all = lines[index[k]];
      all.insert(all.end(), after[k].begin(), after[k].end());
      EXPECT_EQ(all, single_lines[index[k]]) << "image " << index[k];
      EXPECT_GT(outcomes[k].record.tm_pred.tm_pred_total, 0.0);
    }
  }
}

}  // namespace
