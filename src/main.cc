#include <string>
#include <vector>

#include "cli/run.h"
#include "common/io.h"
#include "crypto/crypto.h"

int main(int argc, char** argv) {
  if (!qel::crypto::init()) {
    qel::io::writeStandardError("Cannot initialise cryptography\n");
    return 1;
  }
  std::vector<std::string> words(argv + 1, argv + argc);
  const qel::io::Reader in = qel::io::standardInput();
  qel::io::HandleWriter out = qel::io::standardOutput();
  auto result = qel::cli::run(words, in, out);
  if (!result) {
    qel::io::writeStandardError(result.error().text + "\n");
    return 1;
  }
  return 0;
}
