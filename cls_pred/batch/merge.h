#pragma once
/// Merging the shard folders of a result directory into the reports and images of one run.
#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "cls_pred/batch/shard.h"

namespace cls_pred {

struct merge_options {
  /// Merge the complete shards even when others are missing or did not complete.
  bool allow_partial = false;
  /// What the host's `get_summary_text_lines` gives, appended after the fixed summary lines.
  std::vector<std::string> summary_text_lines;
};

struct merge_result {
  std::int64_t count = 0;               ///< N of the shard folders
  std::vector<std::int64_t> merged;     ///< indices of the shards merged
  std::vector<std::string> left_out;    ///< one line per shard left out, saying why
  std::size_t rows = 0;                 ///< predicted files in the merged tables
  std::size_t images = 0;               ///< marked images linked or copied
};

/// Combines the "shard-IIII-of-NNNN" folders of `result_dir` into its summary.txt, tm.csv,
/// detail.csv, results.csv (when the shards have one), images_pred and images_mark, as one run over the names in sorted order would have
/// written them: table rows by name, the summary recomputed over every predicted file. Images are
/// hard-linked (copied where links fail), so the shard folders stay intact and a merge can be
/// repeated. Shard folders of different N are always refused; a missing or unfinished shard is
/// refused unless `allow_partial`, which merges the others and lists what it left out.
merge_result merge_shards(const std::string& result_dir, const merge_options& options = {});

}  // namespace cls_pred
