// The diagnostic trace of program runs, shared by the platforms' runners so
// that every run is described alike. Each function writes only when the
// trace is on; callers on a hot path test trace::on() first.
#pragma once

#include <chrono>
#include <string>
#include <string_view>
#include <vector>

#include "process/process.h"

namespace qel::process::detail {

// A run that did not start: `why` says what failed.
void traceNotStarted(const std::vector<std::string>& argv, const Options& options, std::string_view why);

// How a started run ended; `signal` is the signal that ended it, 0 for none.
void traceEnded(const std::vector<std::string>& argv, const Options& options, const Outcome& outcome, int signal,
                std::chrono::nanoseconds elapsed);

}  // namespace qel::process::detail
