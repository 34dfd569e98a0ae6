// Git as the dotenv protection checks run it: in the C locale and without
// optional repository locks, so that its messages can be recognised and a
// check never interferes with the user's own Git commands.
#pragma once

#include <string>
#include <vector>

namespace qel::dotenv {

struct GitOutcome {
  bool started = false;  // false when Git could not be run at all
  bool ok = false;       // started, exited normally with status 0
  int exitCode = -1;     // the exit status when it exited normally, else -1
  std::string output;    // standard output and standard error together
};

// Runs "git -C <directory> <arguments...>" and waits for it.
GitOutcome gitCommand(const std::string& directory, const std::vector<std::string>& arguments);

}  // namespace qel::dotenv
