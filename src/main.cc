#include <string>
#include <vector>

#include "cli/run.h"
#include "common/context.h"
#include "common/io.h"
#include "crypto/crypto.h"

int main(int argc, char** argv) {
  qel::io::reportBrokenPipes();
  if (!qel::crypto::init()) {
    qel::io::writeStandardError("Cannot initialise cryptography\n");
    return 1;
  }
  std::vector<std::string> words(argv + 1, argv + argc);
  const qel::io::Reader in = qel::io::standardInput();
  qel::io::HandleWriter out = qel::io::standardOutput();
  qel::io::StandardErrorWriter err;
  const qel::Context ctx{in, out, err, qel::processEnvironment(), qel::systemClock()};
  return qel::cli::execute(ctx, words);
}
