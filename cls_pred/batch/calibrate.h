#pragma once
/// Calibration of a network for int8: its float32 pass over images, each preprocessed as a run
/// preprocesses it, recording the range of every value of the network.
#include <cstddef>
#include <string>

namespace cls_pred {

class cls_pred;
namespace native {
struct calibration;
}  // namespace native

/// The calibration of `predictor`'s network (its options and input settings as a run takes them,
/// on engine native in float32) from the first `images` images of `img_dir` in sorted order
/// (all of them when fewer), each through the predictor's pred_img. Reports progress to the
/// host after each image; images that cannot be read are skipped with a warning. An error when
/// no image could be used.
native::calibration calibrate_network(cls_pred& predictor, const std::string& img_dir, std::size_t images);

}  // namespace cls_pred
