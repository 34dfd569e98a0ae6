// What the host agent asks the local OpenClaw command-line tool. Each run has
// empty standard input, a deadline after which it is killed and at most 1 MiB
// of output; its standard error is never shown.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "common/error.h"
#include "json/json.h"

namespace qel::agent {

// Every OpenClaw command is a whole Node start. Measured on a 2-core host
// with OpenClaw 2026.9.6: `agents list --json` takes 25 to 37 seconds and
// `sessions --agent ID --json` 13 to 20 seconds at a load average of 20;
// others saw the listing at 39 seconds. A deadline below that would report
// a working OpenClaw as unavailable, so the limit leaves more than twice the
// slowest time measured.
inline constexpr std::chrono::seconds kOpenClawDeadline{90};
inline constexpr std::size_t kOpenClawOutputLimit = 1048576;

struct OpenClawRun {
  std::string program = "openclaw";  // a name looked up on PATH, or an absolute path
  std::chrono::milliseconds deadline = kOpenClawDeadline;
};

// The argument vector that runs `program` with `args`, or nullopt when it
// cannot be run safely. On POSIX it is the program and the arguments. On
// Windows a bare name is looked up on the executable search path with PATHEXT
// and a batch file goes through the command interpreter (batchCommand).
std::optional<std::vector<std::string>> toolCommand(const std::string& program, const std::vector<std::string>& args);

// Whether a path names a batch file (".cmd" or ".bat", any letter case),
// which only the command interpreter can run.
bool batchFile(const std::string& path);

// The interpreter's "/d" "/c" run of a batch file: {interpreter, "/d", "/c", script,
// args...}. The interpreter reads the line again after the program's own
// argument quoting, so nothing it would act on may reach it: nullopt when the
// script path or an argument holds % ^ & | < > or a double quote, when an
// argument is empty or holds white space (it would stand in quotes), or when
// the script path holds ( ) or @ (the interpreter keeps a quoted path only
// without them).
std::optional<std::vector<std::string>> batchCommand(const std::string& interpreter, const std::string& script,
                                                     const std::vector<std::string>& args);

// Runs the tool with `args` and parses its standard output as one JSON value.
// Error: "Local OpenClaw discovery unavailable" (only its failure is ever
// used).
Result<json::Value> openclawJSON(const std::vector<std::string>& args, const OpenClawRun& run = {});

}  // namespace qel::agent
