/*
 * Replaces or adds one section of bench/RESULTS.md: it reads the whole file, edits the text in
 * memory and writes all of it back; a missing file counts as empty text.
 */
#include "results_file.h"

#include <fstream>
#include <iterator>
#include <stdexcept>

namespace bench {

void put_section(const std::string& section) {
  const auto title_end = section.find('\n', 1);
  if (section.rfind("\n## ", 0) != 0 || title_end == std::string::npos)
    throw std::logic_error("a RESULTS.md section starts with its title: " + section.substr(0, 40));
  // The title keeps its closing newline, so "Photos" does not match a section titled "Photos
  // large".
  const std::string title = section.substr(0, title_end + 1);
  const std::string results_file = std::string(CLS_PRED_BENCH_SOURCE_DIR) + "/RESULTS.md";
  std::string text;
  {
    std::ifstream old(results_file);
    text.assign(std::istreambuf_iterator<char>(old), std::istreambuf_iterator<char>());
  }
  if (const auto at = text.find(title); at != std::string::npos) {
    // Starting past this section's own opening newline finds the next title instead of this one.
    const auto end = text.find("\n## ", at + 1);
    text.replace(at, end == std::string::npos ? std::string::npos : end - at, section);
  } else {
    const auto notes = text.find("\n## Notes");
    text.insert(notes == std::string::npos ? text.size() : notes, section);
  }
  std::ofstream(results_file) << text;
}

}  // namespace bench
