#include "cls_pred/common/file_bytes.h"

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>

#include "cls_pred/errors.h"

namespace cls_pred {

std::string file_bytes(const std::string& path, const std::string& what) {
  const auto fail = [&](const std::string& reason) { throw error(what + " '" + path + "': " + reason); };
  std::error_code ec;
  if (!std::filesystem::exists(path, ec)) fail("does not exist");
  if (std::filesystem::is_directory(path, ec)) fail("is a directory, not a file");
  std::ifstream in(path, std::ios::binary);
  if (!in) fail(std::string("cannot be opened: ") + std::strerror(errno));
  // In blocks into one buffer sized from the file's length (a stream through a string stream
  // costs several times the read itself on a weights file); a file that grows meanwhile is read
  // to its end all the same.
  std::string content;
  const auto size = std::filesystem::file_size(path, ec);
  if (!ec) content.reserve(static_cast<std::size_t>(size));
  char block[1 << 16];
  while (in.read(block, sizeof block) || in.gcount() > 0) content.append(block, static_cast<std::size_t>(in.gcount()));
  if (in.bad()) fail("cannot be read");
  return content;
}

void write_file_bytes(const std::string& path, const std::string& bytes) {
  write_file_whole(path, [&](std::ostream& out) { out << bytes; });
}

void write_file_whole(const std::string& path, const std::function<void(std::ostream&)>& write) {
  const std::string part = path + ".part";
  {
    errno = 0;
    std::ofstream out(part, std::ios::binary | std::ios::trunc);
    if (out) write(out);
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
