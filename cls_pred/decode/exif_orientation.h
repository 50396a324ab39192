#pragma once
/// EXIF orientation as OpenCV's imread reads and applies it, so that our JPEG reader gives the
/// same upright pixels.
#include <cstddef>

#include <opencv2/core.hpp>

namespace cls_pred {

/// The Orientation tag (1 to 8; 1 is upright) of an EXIF block: the payload of a JPEG's first
/// APP1 marker, "Exif\0\0" then the TIFF header. 1 when it has none. As imread: the first
/// Orientation entry of the first directory, its 16 bits read at the entry's value field; the
/// read stops where a field points outside the block (then what was found before counts).
int exif_orientation(const unsigned char* app1, std::size_t size);

/// Whether `orientation` stores the picture transposed (5 to 8): its width is the photo's height.
bool orientation_swaps_sides(int orientation);

/// Turns a picture stored under `orientation` upright in place, with imread's flips and
/// transpose; values outside 2..8 leave it as it is.
void apply_orientation(int orientation, cv::Mat& image);

}  // namespace cls_pred
