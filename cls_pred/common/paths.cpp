/*
 * Splits, joins and checks paths as plain text, and creates folders. Only ensure_dir touches the
 * file system. The two name checks return the caller's own string by reference or throw, so they
 * can wrap an argument in place, but the result lives no longer than that string.
 */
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

/// A name for a message: a NUL would end it early.
std::string shown(const std::string& name) {
  std::string s;
  for (char c : name) s += c ? std::string(1, c) : std::string("\\0");
  return s;
}

}  // namespace

std::pair<std::string, std::string> path_split(const std::string& path) {
  const auto cut = path.find_last_of(separators);
  if (cut == std::string::npos) return {"", path};
  std::string head = path.substr(0, cut + 1);
  std::string tail = path.substr(cut + 1);
  // Strips repeated separators too: "a//b" gives "a" and "b". For "/b" the count reaches zero, so
  // the head stays "/".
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
  throw error(std::string(what) + " '" + shown(name) + "' is not a bare file name; it would leave its folder");
}

const std::string& relative_name(const std::string& name, const char* what) {
  bool inside = !name.empty() && !is_separator(name.front()) && name.find('\0') == std::string::npos;
  // Checks one component per round. "a/b" passes with "a" and then "b"; "a/" fails because the
  // component after the separator is empty, as does the middle of "a//b".
  for (std::size_t start = 0; inside;) {
    const auto cut = name.find_first_of(separators, start);
    const std::string part = name.substr(start, cut == std::string::npos ? std::string::npos : cut - start);
    inside = !part.empty() && part != "." && part != "..";
    if (cut == std::string::npos) break;
    start = cut + 1;
  }
  if (inside) return name;
  throw error(std::string(what) + " '" + shown(name) + "' is not a path inside its folder; it would leave it");
}

void ensure_dir(const std::string& dir) {
  namespace fs = std::filesystem;
  std::error_code ec;
  // Anything found there ends the call, a plain file included; a later use of the path has to
  // notice that.
  if (fs::exists(dir, ec)) return;
  fs::create_directories(dir, ec);
  // An error counts only if the folder is still absent, which covers another process having made
  // it first.
  if (ec && !fs::is_directory(dir)) throw error("cannot create directory '" + dir + "': " + ec.message());
}

}  // namespace cls_pred
