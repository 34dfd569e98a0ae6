// What the dotenv delivery needs from the platform: the status of the
// directories above the file, their real path, the protected read of the
// existing file, and the name Git is started by.
#pragma once

#include <optional>
#include <string>

namespace qel::dotenv {

// What a look at a directory above the dotenv file found, following links.
enum class Ancestor { Directory, NotDirectory, Missing, Failed };
Ancestor inspectAncestor(const std::string& path);

// The existing directory's path with every link resolved; nullopt on failure.
std::optional<std::string> realDirectory(const std::string& path);

// The existing dotenv file, opened without following a final link and read
// only while it is one single-link regular file; nullopt when that fails.
std::optional<std::string> readExisting(const std::string& path);

// The Git program as the executable search path finds it ("git.exe" on
// Windows).
const char* gitProgram();

}  // namespace qel::dotenv
