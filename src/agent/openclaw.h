// What the host agent asks the local OpenClaw command-line tool. Each run has
// empty standard input, 8 seconds before it is killed and at most 1 MiB of
// output; its standard error is never shown.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "common/error.h"
#include "json/json.h"

namespace qel::agent {

inline constexpr std::chrono::seconds kOpenClawDeadline{8};
inline constexpr std::size_t kOpenClawOutputLimit = 1048576;

// Runs "openclaw" from the executable search path with `args` and parses its
// standard output as one JSON value. Error: "Local OpenClaw discovery
// unavailable" (only its failure is ever used).
Result<json::Value> openclawJSON(const std::vector<std::string>& args);

// A JSON number that a decoder into a 64-bit integer accepts: an integer
// literal (no fraction, no exponent) within range.
std::optional<std::int64_t> jsonInteger(const json::Value& v);

}  // namespace qel::agent
