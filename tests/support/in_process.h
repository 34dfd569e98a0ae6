// Runs qel's commands inside the test process through the same entry as the
// binary (cli::execute), with an environment of exactly the given variables,
// standard input from memory and a clock the test controls. For argument and
// sentence tables, where starting a process per row costs more than the row;
// paths that need a process of their own keep running the real binary.
#pragma once

#include <chrono>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/clock.h"
#include "common/environment.h"
#include "support/qel_runner.h"

namespace qel::test {

// A fixed set of variables; nothing of the test process's own environment.
class FixedEnvironment final : public Environment {
 public:
  explicit FixedEnvironment(const std::vector<std::pair<std::string, std::string>>& values)
      : values_(values.begin(), values.end()) {}
  std::optional<std::string> get(std::string_view name) const override {
    auto found = values_.find(name);
    if (found == values_.end()) return std::nullopt;
    return found->second;
  }

 private:
  std::map<std::string, std::string, std::less<>> values_;
};

// A clock that never waits: each sleep is recorded and moves the time forward
// by its length. Safe to move forward from a fake service's handler thread.
class ManualClock final : public Clock {
 public:
  ManualClock() : now_(std::chrono::system_clock::now()) {}
  std::chrono::system_clock::time_point now() override {
    std::lock_guard lock(mutex_);
    return now_;
  }
  void sleep(std::chrono::milliseconds duration) override {
    std::lock_guard lock(mutex_);
    sleeps_.push_back(duration);
    now_ += duration;
  }
  void advance(std::chrono::milliseconds duration) {
    std::lock_guard lock(mutex_);
    now_ += duration;
  }
  std::vector<std::chrono::milliseconds> sleeps() const {
    std::lock_guard lock(mutex_);
    return sleeps_;
  }

 private:
  mutable std::mutex mutex_;
  std::chrono::system_clock::time_point now_;
  std::vector<std::chrono::milliseconds> sleeps_;
};

// Runs `qel <args>` in-process. The environment is exactly options.env;
// standard input is options.stdinData (or the null device with
// stdinFromNull); the clock is `clock`, or the system clock when null.
// options.cwd, limits and binary are not available in-process and make the
// run fail the test. Against qel.exe (support/program.h) the row runs
// through that program instead, with the same environment and input; a
// clock other than the system's then fails the test.
RunResult runInProcess(const std::vector<std::string>& args, const RunOptions& options = {}, Clock* clock = nullptr);

}  // namespace qel::test
