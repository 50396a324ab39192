// npy_to_binaryproto IN.npy OUT.binaryproto: a 3 x H x W .npy mean as Caffe's .binaryproto
// (legacy num/channels/height/width fields, float data), for tests of the mean file reader.
#include <exception>
#include <iostream>

#include "caffe_writer/mean_file.h"
#include "cls_pred/network/mean_file.h"

int main(int argc, char** argv) {
  if (argc != 3) {
    std::cerr << "usage: npy_to_binaryproto IN.npy OUT.binaryproto\n";
    return 2;
  }
  try {
    const cls_pred::npy_array a = cls_pred::read_mean_file(argv[1]);
    // The library reads .npy into doubles; float data comes back exactly.
    const std::vector<float> data(a.data.begin(), a.data.end());
    caffe_writer::write_binaryproto(argv[2], {a.channels, a.height, a.width}, data);
  } catch (const std::exception& e) {
    std::cerr << "npy_to_binaryproto: " << e.what() << "\n";
    return 1;
  }
  return 0;
}
