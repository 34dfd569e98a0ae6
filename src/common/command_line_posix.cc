#include "common/command_line.h"

namespace qel {

std::vector<std::string> commandWords(int argc, char** argv) {
  if (argc < 1) return {};
  return std::vector<std::string>(argv + 1, argv + argc);
}

}  // namespace qel
