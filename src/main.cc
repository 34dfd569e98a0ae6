#include <string>
#include <vector>

#include "cli/run.h"
#include "common/command_line.h"
#include "common/context.h"
#include "common/io.h"

int main(int argc, char** argv) {
  qel::io::prepareStandardStreams();
  // Nothing else is prepared here: cryptography starts on its first use, so
  // a command without any (`qel version`, `qel help`) never pays for it.
  const std::vector<std::string> words = qel::commandWords(argc, argv);
  const qel::io::Reader in = qel::io::standardInput();
  qel::io::HandleWriter out = qel::io::standardOutput();
  qel::io::StandardErrorWriter err;
  const qel::Context ctx{in, out, err, qel::processEnvironment(), qel::systemClock()};
  return qel::cli::execute(ctx, words);
}
