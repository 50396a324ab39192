#pragma once
/// The compute device, a process-wide switch like the network library's own mode.
#include <cstdint>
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
/// GPU device (any OpenCL device when OPENCV_DNN_OPENCL_ALLOW_ALL_DEVICES is on), else an error
/// naming the device and pointing at --force_cpu 1. Cheap when unchanged.
void set_mode_gpu(int gpu_id);
/// The current selection.
device_selection current_device();
/// Human-readable name of what the current selection runs on ("CPU", "OpenCL device 0: <name>", ...).
std::string current_device_name();

namespace detail {
/// The selection as OpenCV dnn takes it (cv::dnn::Backend and cv::dnn::Target values).
struct engine_choice {
  device_selection selection;
  int backend = 0;
  int target = 0;
  std::string name;
};
engine_choice current_engine();
/// Changes whenever the selection changes; a network compares it before each pass.
std::uint64_t engine_generation() noexcept;
/// For the network that finds OpenCV ran it on the CPU although a GPU was selected: returns the
/// process to CPU mode, so that GPU mode is never reported while the CPU computes, and throws.
[[noreturn]] void engine_fell_back(const std::string& what);
}  // namespace detail

}  // namespace cls_pred
