// The build's generator of the tool's manual page and bash completion, from the tool's own option
// tables (not installed): cls_pred_docs man|bash-completion OUT_FILE [FULL_TOOL].
#include <fstream>
#include <iostream>
#include <string>

#include "bash_completion.h"
#include "manual_page.h"

int main(int argc, char** argv) {
  const std::string what = argc > 2 ? argv[1] : "";
  if (argc < 3 || (what != "man" && what != "bash-completion") || (what == "man" && argc < 4)) {
    std::cerr << "usage: cls_pred_docs man OUT_FILE FULL_TOOL | bash-completion OUT_FILE\n";
    return 2;
  }
  const std::string text = what == "man" ? cli::manual_page(CLS_PRED_VERSION, argv[3]) : cli::bash_completion_script();
  std::ofstream out(argv[2], std::ios::binary);
  out << text;
  out.close();
  if (!out) {
    std::cerr << "cls_pred_docs: cannot write " << argv[2] << "\n";
    return 1;
  }
  return 0;
}
