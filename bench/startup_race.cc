// Start-up race: runs several commands in turn, round after round, and
// prints the median wall time of each next to the first command's, so that
// every ratio comes from the same run on the same (shared, noisy) machine.
//
//   bench_startup_race RUNS WARMUP COMMAND...
//
// Each COMMAND is one argument, split at spaces (no quoting); the first is
// the reference, usually /bin/true. Every round starts with another command,
// so that none always runs right after the same one. Standard streams are
// /dev/null. Per command it prints the median wall time and its ratio to the
// reference's, the median CPU time (user and system, which waiting for a
// busy processor does not add to) and its ratio, and the median number of
// minor page faults; a command that fails once ends the race with status 1.
// (Peak memory is not taken here: a child started by vfork counts the
// parent's pages until it executes the command.)
#include <fcntl.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <sstream>
#include <string>
#include <vector>

extern char** environ;

namespace {

struct Command {
  std::string text;
  std::vector<std::string> argv;
  std::vector<double> ms;
  std::vector<double> cpuMs;
  std::vector<long> faults;
};

// One run: wall time from the spawn to the reaping, with the child's usage.
bool runOnce(Command& c, bool record) {
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
  std::vector<char*> args;
  for (auto& a : c.argv) args.push_back(a.data());
  args.push_back(nullptr);
  const auto start = std::chrono::steady_clock::now();
  pid_t pid = -1;
  const int rc = posix_spawnp(&pid, args[0], &actions, nullptr, args.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  if (rc != 0) return false;
  int status = 0;
  rusage usage{};
  while (wait4(pid, &status, 0, &usage) < 0) {
  }
  const auto end = std::chrono::steady_clock::now();
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) return false;
  if (record) {
    c.ms.push_back(std::chrono::duration<double, std::milli>(end - start).count());
    c.cpuMs.push_back((usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) * 1e3 +
                      (usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e3);
    c.faults.push_back(usage.ru_minflt);
  }
  return true;
}

template <class T>
T median(std::vector<T> v) {
  std::sort(v.begin(), v.end());
  const std::size_t n = v.size();
  return n % 2 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 4) {
    std::fprintf(stderr, "usage: %s RUNS WARMUP COMMAND...\n", argv[0]);
    return 2;
  }
  const int runs = std::atoi(argv[1]);
  const int warmup = std::atoi(argv[2]);
  if (runs < 1 || warmup < 0) {
    std::fprintf(stderr, "RUNS must be positive and WARMUP not negative\n");
    return 2;
  }
  std::vector<Command> commands;
  for (int i = 3; i < argc; ++i) {
    Command c;
    c.text = argv[i];
    std::istringstream words(c.text);
    for (std::string w; words >> w;) c.argv.push_back(w);
    if (c.argv.empty()) return 2;
    commands.push_back(std::move(c));
  }
  const std::size_t n = commands.size();
  for (int round = 0; round < warmup + runs; ++round) {
    for (std::size_t k = 0; k < n; ++k) {
      Command& c = commands[(static_cast<std::size_t>(round) + k) % n];
      if (!runOnce(c, round >= warmup)) {
        std::fprintf(stderr, "failed: %s\n", c.text.c_str());
        return 1;
      }
    }
  }
  const double reference = median(commands[0].ms);
  const double cpuReference = median(commands[0].cpuMs);
  for (const Command& c : commands) {
    const double m = median(c.ms);
    const double cpu = median(c.cpuMs);
    std::printf("%-44s wall %7.3f ms  ratio %5.3f   CPU %6.3f ms  ratio %5.3f   minor faults %3ld  (%zu runs)\n",
                c.text.c_str(), m, m / reference, cpu, cpu / cpuReference, median(c.faults), c.ms.size());
  }
  return 0;
}
