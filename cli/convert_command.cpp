/*
 * Gathers three file names from the arguments, hands them to the model converter and prints a
 * summary of what it returns. The names go into a map first, so unknown, empty and repeated
 * arguments are refused while reading, and missing ones afterwards. Conversion starts only when
 * all three are present.
 */
#include "convert_command.h"

#include <iostream>
#include <map>
#include <optional>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "cls_pred/network/convert_model.h"
#include "cls_pred/errors.h"
#include "command_table.h"

namespace cli {
namespace {

std::string convert_usage() { return command_named("convert").usage + "\n"; }

[[noreturn]] void convert_usage_failure(const std::string& message) {
  throw cls_pred::usage_error(message, convert_usage() + "cls_pred convert: error: " + message + "\n");
}

}  // namespace

int convert_command(const std::vector<std::string>& args) {
  std::map<std::string, std::string> given;
  for (std::size_t i = 0; i < args.size(); ++i) {
    const std::string& a = args[i];
    // Answered as soon as it is reached: a wrong argument before it still fails, and later ones
    // are not looked at.
    if (a == "-h" || a == "--help") {
      std::cout << command_help(command_named("convert"));
      return 0;
    }
    std::string name = a;
    std::optional<std::string> value;
    // Only the first '=' splits, so `--out=a=b.onnx` gives the value `a=b.onnx`.
    if (const auto eq = a.find('='); a.rfind("--", 0) == 0 && eq != std::string::npos) {
      name = a.substr(0, eq);
      value = a.substr(eq + 1);
    }
    if (name != "--def" && name != "--net" && name != "--out") convert_usage_failure("unrecognized argument '" + a + "'");
    if (!value) {
      if (i + 1 >= args.size()) convert_usage_failure("argument " + name + ": expected one argument");
      // The next argument is taken whatever it looks like: in `--def --out x` the file for --def
      // is `--out`, and `x` is then refused.
      value = args[++i];
    }
    if (value->empty()) convert_usage_failure("argument " + name + ": expected a file name, got ''");
    if (!given.emplace(name, *value).second) convert_usage_failure("argument " + name + " given twice");
  }
  for (const char* required : {"--def", "--net", "--out"})
    if (!given.count(required)) convert_usage_failure(std::string("the argument ") + required + " is required");

  const auto m = cls_pred::convert_model_file(given["--def"], given["--net"], given["--out"]);
  std::vector<std::string> inputs, outputs;
  for (const auto& v : m.info.inputs) inputs.push_back(cls_pred::tensor_text(v));
  for (const auto& v : m.info.outputs) outputs.push_back(cls_pred::tensor_text(v));
  std::cout << fmt::format("inputs: {}\noutputs: {}\nopset: {} (ai.onnx), IR version {}\nchecker: passed\n"
                           "written: {} ({} bytes)\n",
                           fmt::join(inputs, ", "), fmt::join(outputs, ", "), m.info.opset, m.info.ir_version,
                           given["--out"], m.bytes.size());
  return 0;
}

}  // namespace cli
