// Between the runner and the file helpers of test support (program.h).
#pragma once

#include <string>

namespace qel::test {

// The fake powershell.exe's state file for the test under way.
std::string fakeAclStateFile();
// A file or directory a helper just made with these permission bits; against
// qel.exe its access list is scripted to match them.
void noteCreated(const std::string& path, unsigned mode);

}  // namespace qel::test
