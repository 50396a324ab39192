#pragma once
#include <string>

namespace bench {

/// Puts `section` (text starting "\n## Title\n") into bench/RESULTS.md in place of the section of
/// the same title, or before the hand-written "## Notes" when it has none, so that a bench run of
/// one part keeps every other figure.
void put_section(const std::string& section);

}  // namespace bench
