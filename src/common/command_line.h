// The words the program was started with, after the program name, as UTF-8.
#pragma once

#include <string>
#include <vector>

namespace qel {

// On POSIX the words are the bytes of argv; on Windows they come from the
// wide command line, because the narrow argv of the C runtime holds them in
// the ANSI code page and loses every character outside it.
std::vector<std::string> commandWords(int argc, char** argv);

}  // namespace qel
