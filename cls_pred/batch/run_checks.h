#pragma once
/// What a run checks once, on its options alone, before it touches the result folder.
#include <string>
#include <vector>

#include "cls_pred/setup/args.h"
#include "cls_pred/setup/model_config.h"

namespace cls_pred {

/// The option as a user of the tool writes it: "--splits_num", or "--gpu (gpu_id)" where the
/// option string differs from the field's name; a field outside the table by its name.
std::string option_label(const std::string& dest);

/// Every value the prediction will read, with the checks the image package makes per image made
/// here where the options alone decide them (`image_package` false: a host replaced resize, split
/// or crop, whose values are then its own business). Throws option_value_error naming the option,
/// its value and what is valid.
void check_run_options(const args& a, bool image_package = true);

/// The switches whose value is neither "True" nor "False": taken as off, which the user who wrote
/// "true" or 1 did not mean. One line each: option, value, and how to switch it on.
std::vector<std::string> switch_warnings(const args& a);

/// Logs the warnings of switch_warnings and one per class without a threshold.
void warn_run_settings(const args& a, const std::vector<std::string>& classes, const threshold_map& thresholds);

/// Classes the threshold map leaves out: filter_confidence drops them, so they are never found.
std::vector<std::string> classes_without_threshold(const std::vector<std::string>& classes,
                                                   const threshold_map& thresholds);

}  // namespace cls_pred
