#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>

#include "common/trace.h"
#include "process/process.h"
#include "process/run_trace.h"

extern char** environ;

namespace qel::process {

namespace {

using Clock = std::chrono::steady_clock;

class Fd {
 public:
  explicit Fd(int fd = -1) : fd_(fd) {}
  ~Fd() { reset(); }
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  int get() const { return fd_; }
  void reset() {
    if (fd_ >= 0) close(fd_);
    fd_ = -1;
  }

 private:
  int fd_;
};

std::vector<std::string> childEnvironment(const Options& options) {
  std::vector<std::string> env;
  for (char** e = environ; e && *e; ++e) {
    const std::string_view entry = *e;
    const std::string_view name = entry.substr(0, entry.find('='));
    if (std::any_of(options.env.begin(), options.env.end(), [&](const auto& kv) { return kv.first == name; }))
      continue;
    env.emplace_back(entry);
  }
  for (const auto& [k, v] : options.env) env.push_back(k + "=" + v);
  return env;
}

bool isExecutableFile(const std::string& path) {
  struct stat st {};
  return stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode) && access(path.c_str(), X_OK) == 0;
}

// Whether the child has ended, without reaping it: while it stays unreaped its
// process id (and so its group id) cannot be reused, and the group can still
// be killed safely.
bool hasEnded(pid_t pid) {
  siginfo_t info{};
  return waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOHANG | WNOWAIT) == 0 && info.si_pid == pid;
}

int pidfdOpen(pid_t pid) {
#ifdef SYS_pidfd_open
  return static_cast<int>(syscall(SYS_pidfd_open, pid, 0));
#else
  (void)pid;
  return -1;
#endif
}

std::vector<char*> pointers(std::vector<std::string>& store) {
  std::vector<char*> out;
  for (auto& s : store) out.push_back(s.data());
  out.push_back(nullptr);
  return out;
}

// Starts the program in a process group of its own, standard input from
// /dev/null, standard output (and standard error when merged) into `output`
// when it is open, else into /dev/null. Answers -1 when it did not start.
pid_t spawn(const std::string& program, const std::vector<std::string>& argv, const Options& options, int output) {
  std::vector<std::string> argStore(argv);
  std::vector<char*> args = pointers(argStore);
  std::vector<std::string> envStore = childEnvironment(options);
  std::vector<char*> envp = pointers(envStore);

  posix_spawn_file_actions_t actions;
  posix_spawnattr_t attr;
  posix_spawn_file_actions_init(&actions);
  posix_spawnattr_init(&attr);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  if (output >= 0) {
    posix_spawn_file_actions_adddup2(&actions, output, 1);
  } else {
    posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
  }
  if (output >= 0 && options.mergeStderr) {
    posix_spawn_file_actions_adddup2(&actions, output, 2);
  } else {
    posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
  }
  if (!options.workingDirectory.empty())
    posix_spawn_file_actions_addchdir_np(&actions, options.workingDirectory.c_str());
  // Own process group, so that a deadline kill reaches the child's children
  // too; default signal handling and an empty mask whatever this process uses.
  sigset_t defaults, empty;
  sigemptyset(&defaults);
  sigaddset(&defaults, SIGPIPE);
  sigaddset(&defaults, SIGINT);
  sigaddset(&defaults, SIGTERM);
  sigaddset(&defaults, SIGHUP);
  sigemptyset(&empty);
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETPGROUP | POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK);
  posix_spawnattr_setpgroup(&attr, 0);
  posix_spawnattr_setsigdefault(&attr, &defaults);
  posix_spawnattr_setsigmask(&attr, &empty);

  pid_t pid = -1;
  const int rc = posix_spawn(&pid, program.c_str(), &actions, &attr, args.data(), envp.data());
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attr);
  return rc == 0 ? pid : -1;
}

// Reads what is available on the non-blocking `output` into `out`, up to the
// bound. Returns false when the output ended or reading must stop.
bool readAvailable(int output, const Options& options, Outcome& out) {
  char buf[16384];
  while (true) {
    const ssize_t n = read(output, buf, sizeof buf);
    if (n > 0) {
      const std::size_t room = options.outputLimit - out.output.size();
      if (static_cast<std::size_t>(n) > room) {
        out.output.append(buf, room);
        out.outputOverLimit = true;
        return false;
      }
      out.output.append(buf, static_cast<std::size_t>(n));
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    return n < 0 && errno == EAGAIN;
  }
}

// Reads the output (when `output` is open) until it ends, the child ends, the
// bound is passed or the deadline comes. A grandchild that keeps the pipe open
// is not waited for. Answers whether the child's group was killed.
bool watch(pid_t pid, int output, const Options& options, Outcome& out) {
  const std::optional<Clock::time_point> deadline =
      options.deadline ? std::optional(Clock::now() + *options.deadline) : std::nullopt;
  Fd pidfd(pidfdOpen(pid));
  bool killed = false;
  auto killGroup = [&] {
    kill(-pid, SIGKILL);
    kill(pid, SIGKILL);
    killed = true;
  };

  if (output >= 0) fcntl(output, F_SETFL, fcntl(output, F_GETFL) | O_NONBLOCK);
  bool reading = output >= 0;
  while (true) {
    if (reading && !readAvailable(output, options, out)) {
      reading = false;
      if (out.outputOverLimit) {
        killGroup();
        break;
      }
    }
    if (hasEnded(pid)) {
      if (reading) readAvailable(output, options, out);  // what the child wrote before it ended
      if (out.outputOverLimit) killGroup();
      break;
    }
    int timeout = -1;
    if (deadline) {
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(*deadline - Clock::now()).count();
      if (left <= 0) {
        killGroup();
        out.timedOut = true;
        break;
      }
      timeout = static_cast<int>(std::min<long long>(left + 1, 1 << 30));
    }
    pollfd fds[2];
    int n = 0;
    if (reading) fds[n++] = {output, POLLIN, 0};
    if (pidfd.get() >= 0) {
      fds[n++] = {pidfd.get(), POLLIN, 0};
    } else {
      timeout = timeout < 0 ? 20 : std::min(timeout, 20);  // no process descriptor: look again soon
    }
    if (poll(fds, static_cast<nfds_t>(n), timeout) < 0 && errno != EINTR) {
      killGroup();
      break;
    }
  }
  return killed;
}

// Reaps the child and records how it ended. A child this run killed has no
// exit status to report, nor has one past its deadline. Answers the signal
// that ended it, 0 when none did.
int reap(pid_t pid, bool killed, Outcome& out) {
  int status = 0;
  while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  if (!killed || !WIFSIGNALED(status)) {
    out.exited = WIFEXITED(status);
    if (out.exited) out.exitCode = WEXITSTATUS(status);
  }
  if (out.timedOut) {
    out.exited = false;
    out.exitCode = -1;
  }
  return WIFSIGNALED(status) ? WTERMSIG(status) : 0;
}

}  // namespace

std::optional<std::string> findOnPath(const std::string& name) {
  if (name.empty()) return std::nullopt;
  if (name.find('/') != std::string::npos) {
    if (name[0] == '/' && isExecutableFile(name)) return name;
    return std::nullopt;
  }
  const char* path = std::getenv("PATH");
  if (!path) return std::nullopt;
  std::string_view rest = path;
  while (true) {
    const std::size_t colon = rest.find(':');
    const std::string_view dir = rest.substr(0, colon);
    // Only absolute directories: an empty or relative entry would run a
    // program from whatever the current directory happens to be.
    if (!dir.empty() && dir[0] == '/') {
      std::string candidate(dir);
      candidate += '/';
      candidate += name;
      if (isExecutableFile(candidate)) return candidate;
    }
    if (colon == std::string_view::npos) break;
    rest.remove_prefix(colon + 1);
  }
  return std::nullopt;
}

Outcome run(const std::vector<std::string>& argv, const Options& options) {
  Outcome out;
  if (argv.empty()) return out;
  std::string program = argv[0];
  if (program.find('/') == std::string::npos) {
    auto found = findOnPath(program);
    if (!found) {
      detail::traceNotStarted(argv, options, "not found on PATH");
      return out;
    }
    program = *found;
  }

  const auto start = trace::on() ? Clock::now() : Clock::time_point{};
  int pipeFds[2] = {-1, -1};
  const bool capture = options.outputLimit > 0;
  if (capture && pipe2(pipeFds, O_CLOEXEC) != 0) {
    detail::traceNotStarted(argv, options, "no pipe for its output");
    return out;
  }
  Fd readEnd(pipeFds[0]);
  Fd writeEnd(pipeFds[1]);
  const pid_t pid = spawn(program, argv, options, writeEnd.get());
  writeEnd.reset();
  if (pid < 0) {
    if (trace::on()) detail::traceNotStarted(argv, options, "could not start " + trace::quote(program));
    return out;
  }
  out.started = true;

  const bool killed = watch(pid, readEnd.get(), options, out);
  const int signal = reap(pid, killed, out);
  if (trace::on()) detail::traceEnded(argv, options, out, signal, Clock::now() - start);
  return out;
}

}  // namespace qel::process
