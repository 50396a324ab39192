#pragma once
/// Path rules every subsystem uses, as pure functions, and the one directory creation.
#include <string>
#include <utility>

namespace cls_pred {

/// Splits at the last separator into (head, tail); head loses its trailing separators unless
/// it is only separators (the root). "a/b/" gives ("a/b", ""), "b" gives ("", "b").
std::pair<std::string, std::string> path_split(const std::string& path);

/// Joins with one separator, none added when `head` is empty or already ends with one.
std::string path_join(const std::string& head, const std::string& tail);

/// `name` itself when it is a bare file name: not empty, not "." or "..", no separator (and no
/// NUL). Anything else would reach a path outside the folder it is joined to; that is an error
/// naming the name and `what` it is.
const std::string& bare_name(const std::string& name, const char* what);

/// `name` itself when it is a relative path that stays inside the folder it is joined to: not
/// empty, not rooted, no empty, "." or ".." component (and no NUL). Else an error naming the
/// name and `what` it is.
const std::string& relative_name(const std::string& name, const char* what);

/// Creates `dir` with its missing parents unless something exists there already. Another
/// process creating it meanwhile is not an error; any other failure throws, naming the path.
void ensure_dir(const std::string& dir);

}  // namespace cls_pred
