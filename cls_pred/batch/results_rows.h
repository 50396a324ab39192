#pragma once
/// results.csv: one CSV row per listed file, failed ones included, with the verdict, the top K
/// classes of the verdict's piece and the prediction time. Pure row builders and the settings.
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "cls_pred/prediction/det_dict.h"
#include "cls_pred/prediction/records.h"
#include "cls_pred/setup/args.h"

namespace cls_pred {

inline constexpr const char* results_file_name = "results.csv";

/// Settings, through `set_arg` (absent in a parse): "False" in results_csv leaves results.csv out;
/// top_k is K, the classes listed per row (default 5, at most the model's classes).
inline constexpr const char* results_csv_field = "results_csv";
inline constexpr const char* top_k_field = "top_k";
inline constexpr std::int64_t default_top_k = 5;

/// Whether the run writes results.csv (on unless results_csv is set to anything but "True").
bool results_csv_on(const args& a);
/// K for a model of `num_classes` classes; a top_k below 1 is an error naming it.
std::size_t results_k(const args& a, std::size_t num_classes);

/// Status of a file whose image could not be read, and of one whose prediction gave no result.
inline constexpr const char* unreadable_status = "failed: unreadable image";
inline constexpr const char* prediction_error_status = "failed: prediction error";
/// Status of a list entry without a file.
inline constexpr const char* missing_status = "failed: missing file";

/// name,status,result,class,confidence,top1_class,top1_prob,...,topK_class,topK_prob,pieces,votes,time_pred;
/// `timed` adds "time", a video frame's time in seconds (a run that takes videos).
std::vector<std::string> results_header(std::size_t k, bool timed = false);
/// The name of the column a timed run adds.
inline constexpr const char* time_column = "time";

/// The row of a predicted file: the verdict after the filter (class and confidence empty for
/// none), the K most probable classes of the verdict's piece (highest first, ties in class
/// order; empty cells when the record has fewer), pieces, votes (empty when unknown) and the
/// prediction time. Numbers read back exactly: shortest round-trip text, time with 6 decimals.
std::vector<std::string> results_row(const std::string& name, const std::string& result_text,
                                     const pred_record& record, std::size_t k);

/// The row of a failed file: name and status, every other cell empty.
std::vector<std::string> failed_results_row(const std::string& name, const std::string& status, std::size_t k);

/// The K most probable entries of `dets`, highest first, ties (and NaN last) in their order.
std::vector<det_dict::entry> top_entries(const det_dict& dets, std::size_t k);

}  // namespace cls_pred
