/*
 * Holds the process-wide choice of compute device behind a mutex, together with a generation
 * counter that can be read without it. The setters replace the choice and raise the counter while
 * holding the mutex; a network compares the counter with the one it last saw and then fetches the
 * choice. GPU mode tries CUDA first and OpenCL otherwise. OpenCL contexts belong to a thread, so
 * the selected one is kept here and bound again on threads that ask for the same device.
 */
#include "cls_pred/network/device.h"

#include <algorithm>
#include <atomic>
#include <cctype>
#include <cstdlib>
#include <mutex>
#include <vector>

#include <fmt/format.h>
#include <opencv2/core/cuda.hpp>
#include <opencv2/core/ocl.hpp>
#include <opencv2/dnn.hpp>

#include "cls_pred/errors.h"

namespace cls_pred {
namespace {

// Raised only with the state's mutex held. A reader that sees a new number and then calls
// current_engine() waits for that mutex, and so gets the finished choice.
std::atomic<std::uint64_t> generation{0};

struct state {
  std::mutex mutex;
  detail::engine_choice choice{{}, cv::dnn::DNN_BACKEND_OPENCV, cv::dnn::DNN_TARGET_CPU, "CPU"};
  cv::ocl::OpenCLExecutionContext context;  // the OpenCL device of GPU mode, when on OpenCL
};

// A function-local static is built on first use, and C++ makes that initialisation thread-safe.
state& current() {
  static state s;
  return s;
}

// The caller must hold s.mutex. Dropping the context keeps a later GPU selection from binding a
// stale one.
void to_cpu(state& s) {
  ++generation;
  s.choice = {{}, cv::dnn::DNN_BACKEND_OPENCV, cv::dnn::DNN_TARGET_CPU, "CPU"};
  s.context = {};
}

// OpenCV dnn's own switch (read by OpenCV once, at the first OpenCL network set-up).
bool opencl_allow_all_devices() {
  const char* v = std::getenv("OPENCV_DNN_OPENCL_ALLOW_ALL_DEVICES");
  if (!v) return false;
  std::string s(v);
  std::transform(s.begin(), s.end(), s.begin(), [](unsigned char c) { return std::tolower(c); });
  return s == "1" || s == "true" || s == "on" || s == "yes";
}

bool opencv_has_cuda() {
  const auto targets = cv::dnn::getAvailableTargets(cv::dnn::DNN_BACKEND_CUDA);
  // Both are needed: OpenCV's dnn module must offer the CUDA target, and the machine must have at
  // least one CUDA device.
  return std::find(targets.begin(), targets.end(), cv::dnn::DNN_TARGET_CUDA) != targets.end() &&
         cv::cuda::getCudaEnabledDeviceCount() > 0;
}

struct opencl_devices {
  std::vector<cv::ocl::Device> usable;  // in platform order: GPUs, or every device when allowed
  int others = 0;                       // available devices left out because they are no GPU
};

opencl_devices list_opencl_devices(bool allow_all) {
  opencl_devices found;
  // OpenCV's own switch for "no OpenCL device at all".
  const char* configured = std::getenv("OPENCV_OPENCL_DEVICE");
  // Returns an empty list here, which the caller reports as zero devices found.
  if (!cv::ocl::haveOpenCL() || (configured && std::string(configured) == "disabled")) return found;
  std::vector<cv::ocl::PlatformInfo> platforms;
  cv::ocl::getPlatfomsInfo(platforms);
  for (auto& platform : platforms)
    for (int i = 0; i < platform.deviceNumber(); ++i) {
      cv::ocl::Device d;
      platform.getDevice(d, i);
      if (!d.ptr() || !d.available()) continue;
      // type() is a bit mask, so the GPU bit is tested rather than compared for equality. gpu_id
      // indexes the usable list: with a CPU device first and a GPU second, the GPU is number 0
      // unless all devices are allowed, when it is number 1.
      if (allow_all || (d.type() & cv::ocl::Device::TYPE_GPU))
        found.usable.push_back(d);
      else
        ++found.others;
    }
  return found;
}

[[noreturn]] void no_gpu(int gpu_id, const std::string& found) {
  throw error(fmt::format("no GPU device {} ({}); pass --force_cpu 1 to run on the CPU", gpu_id, found));
}

// OpenCV keeps its OpenCL context per thread: make this thread use the selected device.
void bind_on_this_thread(const cv::ocl::OpenCLExecutionContext& context) {
  auto& here = cv::ocl::OpenCLExecutionContext::getCurrentRef();
  // Compares device handles so that a thread already on the selected device skips the bind.
  if (here.empty() || here.getDevice().ptr() != context.getDevice().ptr()) context.bind();
}

void select_opencl(state& s, int gpu_id) {
  const bool allow_all = opencl_allow_all_devices();
  const opencl_devices found = list_opencl_devices(allow_all);
  // The caller has already refused negative numbers, so only the upper bound is tested. With one
  // usable device, gpu_id 1 ends here.
  if (gpu_id >= static_cast<int>(found.usable.size())) {
    std::string what = fmt::format("this OpenCV has no CUDA; OpenCL {}devices found: {}",
                                   allow_all ? "" : "GPU ", found.usable.size());
    if (found.others > 0)
      what += fmt::format(", and {} other OpenCL device(s) that count with OPENCV_DNN_OPENCL_ALLOW_ALL_DEVICES=1",
                          found.others);
    no_gpu(gpu_id, what);
  }
  const cv::ocl::Device& device = found.usable[gpu_id];
  const std::string name = fmt::format("OpenCL device {}: {}", gpu_id, device.name());
  try {
    cv::ocl::OpenCLExecutionContext context = cv::ocl::OpenCLExecutionContext::getCurrent();
    // A context already on this device is reused; otherwise a new one is created from the device
    // alone, whose only device is therefore number 0.
    if (context.empty() || context.getDevice().ptr() != device.ptr()) {
      cv::ocl::Context own = cv::ocl::Context::fromDevice(device);
      context = cv::ocl::OpenCLExecutionContext::create(own, own.device(0));
    }
    context.setUseOpenCL(true);
    context.bind();
    // Asked after the bind, since the answer depends on the context current on this thread. The
    // error thrown here is caught below and gets the device's name and the --force_cpu hint.
    if (!cv::ocl::useOpenCL()) throw error("OpenCV does not use OpenCL in this process");
    s.context = context;
  } catch (const cv::Exception& e) {
    throw error(fmt::format("cannot use {} for GPU mode: {}; pass --force_cpu 1 to run on the CPU", name, e.what()));
  } catch (const error& e) {
    throw error(fmt::format("cannot use {} for GPU mode: {}; pass --force_cpu 1 to run on the CPU", name, e.what()));
  }
  // Reached only when the context works, so a failed selection leaves the previous choice and
  // generation as they were.
  ++generation;
  s.choice = {{false, gpu_id}, cv::dnn::DNN_BACKEND_OPENCV, cv::dnn::DNN_TARGET_OPENCL, name};
}

}  // namespace

void set_mode_cpu() {
  state& s = current();
  std::lock_guard<std::mutex> lock(s.mutex);
  // Without a change the generation stays put, so networks have no reason to set themselves up
  // again.
  if (!s.choice.selection.cpu) to_cpu(s);
}

void set_mode_gpu(int gpu_id) {
  if (gpu_id < 0)
    throw error(fmt::format("no GPU device {}: device numbers (option --gpu) start at 0; "
                            "pass --force_cpu 1 to run on the CPU", gpu_id));
  state& s = current();
  std::lock_guard<std::mutex> lock(s.mutex);
  if (s.choice.selection == device_selection{false, gpu_id}) {
    // The selection is unchanged, but this may be a thread that has not bound the context yet. On
    // CUDA the context is empty and nothing is bound.
    if (!s.context.empty()) bind_on_this_thread(s.context);
    return;
  }
  if (opencv_has_cuda()) {
    const int count = cv::cuda::getCudaEnabledDeviceCount();
    if (gpu_id >= count) no_gpu(gpu_id, fmt::format("CUDA devices found: {}", count));
    cv::cuda::setDevice(gpu_id);
    // An OpenCL context left from an earlier selection would otherwise be bound by the unchanged
    // path above.
    s.context = {};
    ++generation;
    s.choice = {{false, gpu_id}, cv::dnn::DNN_BACKEND_CUDA, cv::dnn::DNN_TARGET_CUDA,
                fmt::format("CUDA device {}: {}", gpu_id, cv::cuda::DeviceInfo(gpu_id).name())};
    return;
  }
  select_opencl(s, gpu_id);
}

device_selection current_device() {
  state& s = current();
  std::lock_guard<std::mutex> lock(s.mutex);
  return s.choice.selection;
}

std::string current_device_name() {
  state& s = current();
  std::lock_guard<std::mutex> lock(s.mutex);
  return s.choice.name;
}

namespace detail {

std::uint64_t engine_generation() noexcept { return generation.load(std::memory_order_acquire); }

engine_choice current_engine() {
  state& s = current();
  std::lock_guard<std::mutex> lock(s.mutex);
  return s.choice;
}

void engine_fell_back(const std::string& what) {
  {
    state& s = current();
    std::lock_guard<std::mutex> lock(s.mutex);
    // The state is reset before the throw, so a caller that catches the error already finds CPU
    // mode. The inner block releases the mutex first.
    to_cpu(s);
  }
  throw error(what + "; the process is back in CPU mode (pass --force_cpu 1 to ask for it)");
}

}  // namespace detail
}  // namespace cls_pred
