#pragma once
/// A dry run: what pred_file would do with the predictor's options, found without writing anything.
#include <cstddef>
#include <optional>
#include <string>

#include "cls_pred/batch/image_listing.h"
#include "cls_pred/batch/run_record.h"

namespace cls_pred {

class cls_pred;

struct run_plan {
  std::string img_dir;
  std::string save_dir;           ///< where the reports would go (not created)
  bool save_dir_exists = false;
  std::optional<std::string> earlier_img_dir;  ///< the image folder of the run recorded there
  image_listing listing;          ///< the folder as listed (a shard: its own names alone)
  std::size_t listed = 0;         ///< the names the run takes (its shard's share)
  std::size_t finished = 0;       ///< of those, finished before (a resumed run skips them)
  std::optional<resume_step> resume;  ///< what a resumed run would do; unset without resume
};

/// Checks every option and setting as pred_file does, loads the network (init_caffe), lists the
/// image folder and, for a resumed run, reads the run it continues (refusing one made with other
/// options). Writes nothing and creates no folder; errors are those pred_file would raise.
run_plan plan_run(cls_pred& p);

}  // namespace cls_pred
