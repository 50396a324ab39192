#pragma once
/// The settings that say where a run's inputs come from beyond the flat image folder: nested
/// folders, a list of files, video frames. Set through `set_arg` (absent in a parse, so a
/// default run lists the image folder's own files). Read and checked by batch/input_options.h.
#include "cls_pred/setup/args.h"

namespace cls_pred {

/// "True" (or 1): images in sub-folders at any depth too, named by their path relative to
/// img_dir with "/", in sorted order.
inline constexpr const char* recursive_field = "recursive";
/// A text file of image paths, one a line (relative to img_dir, or absolute; blank and "#"
/// lines ignored), run in its order in place of listing img_dir.
inline constexpr const char* list_file_field = "list_file";
/// Endings of video files ("mp4,avi,mkv"), classified frame by frame; default none.
inline constexpr const char* video_ext_field = "video_ext";
/// Every n-th frame of a video (default 1, every frame).
inline constexpr const char* frame_step_field = "frame_step";
/// About this many frames per second of video time, in place of frame_step.
inline constexpr const char* frame_rate_field = "frame_rate";

/// Whether a run's names may hold folders (recursive on, or a list_file given), so that its
/// marked images go into sub-folders; unchecked, a wrong value counts as off.
bool nested_names(const args& a);

}  // namespace cls_pred
