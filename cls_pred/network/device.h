#pragma once
/// The compute device, a process-wide switch like the network library's own mode.
#include <string>

namespace cls_pred {

struct device_selection {
  bool cpu = true;
  int gpu_id = 0;
  friend bool operator==(const device_selection& a, const device_selection& b) {
    return a.cpu == b.cpu && (a.cpu || a.gpu_id == b.gpu_id);
  }
  friend bool operator!=(const device_selection& a, const device_selection& b) { return !(a == b); }
};

/// CPU mode.
void set_mode_cpu();
/// GPU mode on device `gpu_id`: CUDA when the installed OpenCV has it, else the gpu_id-th OpenCL
/// GPU device, else an error naming the device and pointing at --force_cpu 1. Cheap when unchanged.
void set_mode_gpu(int gpu_id);
/// The current selection.
device_selection current_device();
/// Human-readable name of what the current selection runs on ("CPU", "OpenCL: <device>", ...).
std::string current_device_name();

}  // namespace cls_pred
