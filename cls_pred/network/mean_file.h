#pragma once
/// Mean files: NumPy .npy arrays of C x H x W (any common numeric dtype) and Caffe's
/// .binaryproto (blob_proto.h), as per-channel averages or a per-pixel mean image.
#include <string>
#include <string_view>

#include <opencv2/core.hpp>

#include "cls_pred/network/npy_array.h"

namespace cls_pred {

/// Parses the bytes of an .npy file (versions 1.0 to 3.0; dtypes f2 f4 f8, i1 i2 i4 i8, u1 u2 u4
/// u8, b1, either byte order; C or Fortran order) holding a `channels` x H x W array. Errors
/// start with "mean file '<name>': " and say what is wrong.
npy_array parse_mean_file(std::string_view bytes, const std::string& name, int channels = 3);

/// Reads and parses the .npy file `path`; errors name the file and what is wrong.
npy_array read_mean_file(const std::string& path, int channels = 3);

/// Reads a mean file of either kind: Caffe's BlobProto when the name ends in ".binaryproto"
/// (any case), else .npy.
npy_array read_mean(const std::string& path, int channels = 3);

/// mean over x of (mean over y of element (c, y, x)), one value per channel of the array
/// (1 to 3 channels; the values beyond them are 0).
cv::Vec3d channel_means(const npy_array& array);

/// The per-pixel mean as a 1 x C x size x size float32 blob: the centre size x size window of
/// the array (Caffe's test-phase crop). An array smaller than that is an error naming the file
/// `name` and both sizes.
cv::Mat pixel_mean_blob(const npy_array& array, int size, const std::string& name);

}  // namespace cls_pred
