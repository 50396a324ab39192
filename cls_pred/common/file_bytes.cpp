#include "cls_pred/common/file_bytes.h"

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "cls_pred/errors.h"

namespace cls_pred {

std::string file_bytes(const std::string& path, const std::string& what) {
  const auto fail = [&](const std::string& reason) { throw error(what + " '" + path + "': " + reason); };
  std::error_code ec;
  if (!std::filesystem::exists(path, ec)) fail("does not exist");
  if (std::filesystem::is_directory(path, ec)) fail("is a directory, not a file");
  std::ifstream in(path, std::ios::binary);
  if (!in) fail(std::string("cannot be opened: ") + std::strerror(errno));
  std::ostringstream content;
  content << in.rdbuf();
  if (in.bad()) fail("cannot be read");
  return content.str();
}

void write_file_bytes(const std::string& path, const std::string& bytes) {
  const std::string part = path + ".part";
  {
    errno = 0;
    std::ofstream out(part, std::ios::binary | std::ios::trunc);
    out << bytes;
    out.close();
    if (!out) {
      const std::string why = errno ? std::strerror(errno) : "unknown error";
      std::error_code ec;
      std::filesystem::remove(part, ec);
      throw error("cannot write '" + path + "': " + why);
    }
  }
  std::error_code ec;
  std::filesystem::rename(part, path, ec);
  if (ec) {
    std::error_code ignored;
    std::filesystem::remove(part, ignored);
    throw error("cannot write '" + path + "': " + ec.message());
  }
}

}  // namespace cls_pred
