#pragma once
/// Reader of Caffe's .binaryproto mean files: one serialized BlobProto message, read through the
/// Caffe reader's own message definition (cls_pred/caffe).
#include <string>
#include <string_view>

#include "cls_pred/network/npy_array.h"

namespace cls_pred {

/// Parses the bytes of a BlobProto holding a 1 x `channels` x H x W (or `channels` x H x W)
/// array, from its `shape` or the older num/channels/height/width fields, with float `data` or
/// `double_data`, packed or not. Errors start with "mean file '<name>': " and say what is wrong.
npy_array parse_blob_proto(std::string_view bytes, const std::string& name, int channels = 3);

}  // namespace cls_pred
