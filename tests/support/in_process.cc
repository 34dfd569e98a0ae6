#include "support/in_process.h"

#include <fcntl.h>
#include <stdio.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "cli/run.h"
#include "common/context.h"
#include "common/io.h"
#include "crypto/crypto.h"
#include "support/program.h"

namespace qel::test {

namespace {

// An open descriptor closed on destruction.
struct Fd {
  int fd = -1;
  ~Fd() {
    if (fd >= 0) ::close(fd);
  }
};

// Standard input as an unlinked temporary file holding `data`, read from its
// start (a pipe would block the writer past its buffer).
int inputFile(const std::string& data) {
  FILE* file = ::tmpfile();
  if (file == nullptr) return -1;
  int fd = ::dup(::fileno(file));
  ::fclose(file);
  if (fd < 0) return -1;
  std::string_view left = data;
  while (!left.empty()) {
    ssize_t n = ::write(fd, left.data(), left.size());
    if (n <= 0) {
      ::close(fd);
      return -1;
    }
    left.remove_prefix(static_cast<std::size_t>(n));
  }
  ::lseek(fd, 0, SEEK_SET);
  return fd;
}

}  // namespace

RunResult runInProcess(const std::vector<std::string>& args, const RunOptions& options, Clock* clock) {
  EXPECT_TRUE(options.cwd.empty() && options.limits.empty() && options.binary.empty())
      << "working directory, limits and another binary need the real process";
  if (againstWindows()) {
    // The row runs through qel.exe, with the same environment and input.
    EXPECT_TRUE(clock == nullptr || clock == &systemClock())
        << "a clock that does not wait needs the in-process run: mark the test QEL_ONLY_ON(Linux, ...)";
    RunOptions windows = options;
    windows.onlyGivenEnvironment = true;
    return runQel(args, windows);
  }
  EXPECT_TRUE(crypto::init());
  Fd input{options.stdinFromNull ? ::open("/dev/null", O_RDONLY | O_CLOEXEC) : inputFile(options.stdinData)};
  EXPECT_GE(input.fd, 0) << "cannot prepare standard input";
  const io::Reader in{input.fd, false};
  io::StringWriter out, err;
  const FixedEnvironment env(options.env);
  const Context ctx{in, out, err, env, clock != nullptr ? *clock : systemClock()};
  RunResult result;
  result.exitCode = cli::execute(ctx, args);
  result.outBytes = out.text.size();
  result.out = out.text.substr(0, std::min(out.text.size(), options.keepOutput));
  result.err = std::move(err.text);
  return result;
}

}  // namespace qel::test
