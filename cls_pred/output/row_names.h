#pragma once
/// The names of a run's rows and what follows from them: an image's path relative to img_dir
/// ("cat/0001.jpg", a bare name in a flat folder, an absolute path from a list), a video frame's
/// "clip.mp4#000123", and the names of their marked images.
#include <cstdint>
#include <optional>
#include <string>
#include <utility>

namespace cls_pred {

/// "clip.mp4#000123": the video's name, "#" and the frame index in at least six digits, so that
/// the frames of a video sort in their order.
std::string frame_name(const std::string& video, std::int64_t index);

/// (video, index) of a frame's name; nullopt for any other name.
std::optional<std::pair<std::string, std::int64_t>> split_frame_name(const std::string& name);

/// The name of a row's marked image inside images_pred/ or images_mark/: the prefix goes in
/// front of the file's own name and its folders are kept ("cat/Found_0001.jpg"); an absolute
/// name loses its root; a frame gets ".jpg" ("Found_clip.mp4#000123.jpg"). For a bare image
/// name it is `prefix` + `name`.
std::string marked_image_name(const std::string& prefix, const std::string& name);

}  // namespace cls_pred
