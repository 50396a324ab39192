// The tool's model configuration reader on arbitrary file contents: a configuration, or a
// cls_pred::error (config_error, or a usage error of its "args"); nothing else.
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <fstream>
#include <string>

#include "cls_pred/errors.h"
#include "model_config_file.h"

namespace {

// One scratch file per process, beside a labels file the configuration may name.
const std::string& scratch() {
  static const std::string path = [] {
    std::string dir = "/tmp/cls_pred_fuzz_config_XXXXXX";
    if (!::mkdtemp(dir.data())) std::abort();
    std::ofstream(dir + "/labels.txt") << "cat\ndog\n";
    return dir + "/model.json";
  }();
  return path;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::ofstream(scratch(), std::ios::binary | std::ios::trunc).write(reinterpret_cast<const char*>(data), size);
  try {
    cli::model_config_file config(scratch());
    config.get_train_classes();
    config.get_model_confidence();
    config.get_model_index();
  } catch (const cls_pred::error&) {
  }
  return 0;
}
