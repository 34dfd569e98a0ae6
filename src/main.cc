#include <cstdio>
#include <string>
#include <unistd.h>
#include <vector>

#include "cli/run.h"
#include "common/io.h"
#include "crypto/crypto.h"

int main(int argc, char** argv) {
  if (!qel::crypto::init()) {
    std::fputs("Cannot initialise cryptography\n", stderr);
    return 1;
  }
  std::vector<std::string> words(argv + 1, argv + argc);
  qel::io::Reader in{STDIN_FILENO, true};
  qel::io::FdWriter out(STDOUT_FILENO, "/dev/stdout");
  auto result = qel::cli::run(words, in, out);
  if (!result) {
    std::string line = result.error().text + "\n";
    (void)!::write(STDERR_FILENO, line.data(), line.size());
    return 1;
  }
  return 0;
}
