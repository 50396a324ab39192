/*
 * Finds shared modules on disk and hands out their entry points by name. module_dirs builds the
 * candidate folders, first those relative to the binary holding this code, then the installed
 * ones; module_entry opens the file from the first folder that has it and checks its version.
 * Handles stay in a map under a mutex, so later calls only look up the symbol.
 */
#include "cls_pred/common/loadable_module.h"

#include <dlfcn.h>
#include <link.h>

#include <cstdint>
#include <cstring>
#include <filesystem>
#include <map>
#include <mutex>
#include <system_error>

#include "cls_pred/errors.h"

namespace cls_pred {
namespace {

namespace fs = std::filesystem;

// The file this code is in: the executable, or the shared object (the Python module) that
// holds the library. Its own link map says so; argv[0] and the working folder could lie.
fs::path own_binary() {
  struct search {
    std::uintptr_t address;
    std::string name;
    bool found = false;
    bool main_program = false;
  } s{reinterpret_cast<std::uintptr_t>(&own_binary), {}};
  dl_iterate_phdr(
      [](dl_phdr_info* info, std::size_t, void* data) {
        auto& s = *static_cast<search*>(data);
        for (int i = 0; i < info->dlpi_phnum; ++i) {
          const auto& ph = info->dlpi_phdr[i];
          const std::uintptr_t start = info->dlpi_addr + ph.p_vaddr;
          // The segment's end is exclusive: one at 0x1000 of size 0x200 holds 0x11ff but not
          // 0x1200. Returning 1 ends the walk over the loaded objects.
          if (ph.p_type == PT_LOAD && s.address >= start && s.address < start + ph.p_memsz) {
            s.found = true;
            s.main_program = !info->dlpi_name || !*info->dlpi_name;
            if (!s.main_program) s.name = info->dlpi_name;
            return 1;
          }
        }
        return 0;
      },
      &s);
  std::error_code ec;
  const fs::path path = !s.found || s.main_program ? fs::read_symlink("/proc/self/exe", ec) : fs::path(s.name);
  // A relative name would resolve against the working folder, so it counts as unknown; module_dirs
  // then leaves out the relative folders.
  if (ec || !path.is_absolute()) return {};
  const fs::path real = fs::canonical(path, ec);
  return ec ? path : real;
}

std::vector<std::string> split_dirs(const char* list) {
  std::vector<std::string> out;
  std::string item;
  for (const char* p = list;; ++p) {
    // The closing NUL ends an item as a colon does, so the last one is kept; empty items are
    // dropped: "a::b" gives a and b.
    if (*p == ':' || !*p) {
      if (!item.empty()) out.push_back(item);
      item.clear();
      if (!*p) return out;
    } else {
      item += *p;
    }
  }
}

}  // namespace

std::vector<std::string> module_dirs() {
  std::vector<std::string> out;
  const fs::path self = own_binary();
  if (!self.empty())
    for (const auto& rel : split_dirs(CLS_PRED_MODULE_RELATIVE_DIRS))
      out.push_back((self.parent_path() / rel).lexically_normal().string());
  for (const auto& dir : split_dirs(CLS_PRED_MODULE_INSTALL_DIRS)) out.push_back(dir);
  return out;
}

void* module_entry(const std::string& file, const std::string& symbol, const std::string& purpose) {
  static std::mutex lock;
  static std::map<std::string, void*> loaded;
  std::lock_guard<std::mutex> hold(lock);
  // A first request inserts a null handle. It stays null when anything below throws, so the next
  // call searches again.
  void*& handle = loaded[file];
  const std::string what = "the module " + file + " (" + purpose + ")";
  if (!handle) {
    std::string tried;
    for (const auto& dir : module_dirs()) {
      const fs::path path = fs::path(dir) / file;
      std::error_code ec;
      if (!fs::is_regular_file(path, ec)) {
        tried += (tried.empty() ? "" : ", ") + dir;
        continue;
      }
      // Kept for the process: code of the module may be running on other threads.
      void* h = ::dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
      // A file that is there but does not load ends the search; later folders are not tried.
      if (!h) throw error("cannot load " + what + ": " + ::dlerror());
      const auto version = reinterpret_cast<const char* (*)()>(::dlsym(h, CLS_PRED_MODULE_VERSION_SYMBOL));
      if (!version || std::strcmp(version(), CLS_PRED_VERSION) != 0)
        throw error("cannot use " + what + " at " + path.string() + ": it was built for cls_pred " +
                    (version ? version() : "of another kind") + ", this is " + CLS_PRED_VERSION);
      // Stored only once the version matches, so a refused module is never served from the map.
      handle = h;
      break;
    }
    if (!handle) throw error("cannot find " + what + " in " + (tried.empty() ? "no folder" : tried) +
                             "; the installation is incomplete");
  }
  void* entry = ::dlsym(handle, symbol.c_str());
  if (!entry) throw error("cannot use " + what + ": it has no " + symbol);
  return entry;
}

}  // namespace cls_pred
