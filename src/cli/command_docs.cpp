// Writes the manual pages and the bash completion of the programs from the command line's
// table: palomir-command-docs VERSION FOLDER.

#include <cstdio>
#include <fstream>
#include <string>

#include "cli/command_line.h"

namespace {

bool Write(const std::string& path, const std::string& text) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << text;
  out.close();
  if (out) return true;
  std::fprintf(stderr, "palomir-command-docs: cannot write %s\n", path.c_str());
  return false;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 3) {
    std::fprintf(stderr, "Usage: palomir-command-docs VERSION FOLDER\n");
    return 2;
  }
  const std::string version = argv[1], folder = argv[2];
  namespace cli = palomir::cli;
  return Write(folder + "/palomir-convert.1", cli::ConvertManPage(version)) &&
                 Write(folder + "/palomir.1", cli::WindowManPage(version)) &&
                 Write(folder + "/palomir-convert.bash", cli::BashCompletion())
             ? 0
             : 1;
}
