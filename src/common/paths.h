// Lexical path helpers and the home directory. Paths follow the platform:
// "/" separates on POSIX; on Windows "\" and "/" both do, a cleaned path
// uses "\", and "C:\" and "\\server\share\" are roots.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "common/environment.h"

namespace qel::paths {

// The user's home directory ($HOME on POSIX, %USERPROFILE% on Windows) in
// `env`; nullopt when it cannot be located (empty or unset).
std::optional<std::string> homeDirectory(const Environment& env);
// The process's working directory; nullopt when it is unknown.
std::optional<std::string> workingDirectory();
// The per-user configuration directory of this program, ".config/qel" under
// the home directory; nullopt when the home cannot be located.
std::optional<std::string> configDirectory(const Environment& env);
// A file of this program's configuration: the path in the variable
// `variable` when it is set and not empty, else `name` in the per-user
// configuration directory; absolute either way. Nullopt when it cannot be
// located.
std::optional<std::string> configFile(const Environment& env, std::string_view variable, std::string_view name);
// Lexically cleaned path: repeated separators, "." and ".." resolved.
std::string clean(std::string_view path);
// Absolute and cleaned against the working directory; nullopt when the
// working directory is unknown.
std::optional<std::string> absolute(std::string_view path);
std::string join(std::string_view a, std::string_view b);
// Parent directory of a cleaned path ("/" for "/x", "." for "x"; the root
// for a root).
std::string dir(std::string_view path);
// Last element of a path.
std::string base(std::string_view path);
bool isAbsolute(std::string_view path);
// Whether a path element names a drive ("C:"): only on Windows.
bool isDriveDesignator(std::string_view element);
// Whether two path elements, or two roots, name the same entry as the file
// system compares names: byte for byte on POSIX; on Windows without regard
// to letter case ("C:\" and "c:\", "Users" and "USERS"), by the system's
// own ordinal case-insensitive comparison of names.
bool sameName(std::string_view a, std::string_view b);

}  // namespace qel::paths
