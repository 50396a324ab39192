#include "cls_pred/common/paths.h"

#include <filesystem>
#include <string_view>
#include <system_error>

#include "cls_pred/errors.h"

namespace cls_pred {
namespace {

#ifdef _WIN32
constexpr const char* separators = "/\\";
constexpr char preferred_separator = '\\';
#else
constexpr const char* separators = "/";
constexpr char preferred_separator = '/';
#endif

bool is_separator(char c) { return std::string_view(separators).find(c) != std::string_view::npos; }

}  // namespace

std::pair<std::string, std::string> path_split(const std::string& path) {
  const auto cut = path.find_last_of(separators);
  if (cut == std::string::npos) return {"", path};
  std::string head = path.substr(0, cut + 1);
  std::string tail = path.substr(cut + 1);
  std::size_t end = head.size();
  while (end > 0 && is_separator(head[end - 1])) --end;
  if (end > 0) head.resize(end);  // keep a root made only of separators as it is
  return {head, tail};
}

std::string path_join(const std::string& head, const std::string& tail) {
  if (head.empty() || is_separator(head.back())) return head + tail;
  return head + preferred_separator + tail;
}

const std::string& bare_name(const std::string& name, const char* what) {
  const bool bare = !name.empty() && name != "." && name != ".." &&
                    name.find_first_of(separators) == std::string::npos && name.find('\0') == std::string::npos;
  if (bare) return name;
  std::string shown;  // a NUL would end the message early
  for (char c : name) shown += c ? std::string(1, c) : std::string("\\0");
  throw error(std::string(what) + " '" + shown + "' is not a bare file name; it would leave its folder");
}

void ensure_dir(const std::string& dir) {
  namespace fs = std::filesystem;
  std::error_code ec;
  if (fs::exists(dir, ec)) return;
  fs::create_directories(dir, ec);
  if (ec && !fs::is_directory(dir)) throw error("cannot create directory '" + dir + "': " + ec.message());
}

}  // namespace cls_pred
