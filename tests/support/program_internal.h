// Between the runner and the file helpers of test support (program.h).
#pragma once

#include <string>
#include <vector>

#include "support/qel_runner.h"

namespace qel::test {

// The fake powershell.exe's state file for the test under way.
std::string fakeAclStateFile();
// A file or directory a helper just made with these permission bits; against
// qel.exe its access list is scripted to match them.
void noteCreated(const std::string& path, unsigned mode);
// The command line and environment that start `args` in qel.exe under Wine,
// for a run with these options (env: the complete environment otherwise
// given, as NAME=value).
void windowsCommand(std::vector<std::string>& argv, std::vector<std::string>& env, const RunOptions& options);

}  // namespace qel::test
