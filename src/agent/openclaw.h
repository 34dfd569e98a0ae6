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

// Runs the tool with `args` and parses its standard output as one JSON value.
// Error: "Local OpenClaw discovery unavailable" (only its failure is ever
// used).
Result<json::Value> openclawJSON(const std::vector<std::string>& args, const OpenClawRun& run = {});

}  // namespace qel::agent
