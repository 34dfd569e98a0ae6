#include "support/qel_runner.h"

#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <optional>
#include <sstream>
#include <stdexcept>

#include <gtest/gtest.h>

#include "support/program.h"
#include "support/program_internal.h"

extern char** environ;

namespace qel::test {

namespace {

std::string nameOf(const std::string& entry) { return entry.substr(0, entry.find('=')); }

std::vector<std::string> childEnvironment(const RunOptions& options) {
  std::vector<std::string> env;
  for (char** e = environ; *e && !options.onlyGivenEnvironment; ++e) {
    const std::string entry = *e;
    const std::string name = nameOf(entry);
    if (std::find(options.unsetEnv.begin(), options.unsetEnv.end(), name) != options.unsetEnv.end()) continue;
    if (std::any_of(options.env.begin(), options.env.end(), [&](const auto& kv) { return kv.first == name; }))
      continue;
    env.push_back(entry);
  }
  for (const auto& [k, v] : options.env) env.push_back(k + "=" + v);
  return env;
}

std::optional<std::string> valueOf(const std::vector<std::string>& env, const std::string& name) {
  for (const auto& entry : env) {
    if (nameOf(entry) == name) return entry.substr(name.size() + 1);
  }
  return std::nullopt;
}

void setValue(std::vector<std::string>& env, const std::string& name, const std::optional<std::string>& value) {
  std::erase_if(env, [&](const std::string& entry) { return nameOf(entry) == name; });
  if (value) env.push_back(name + "=" + *value);
}

bool holdsGit(const std::string& dir) { return !dir.empty() && ::access((dir + "/git").c_str(), X_OK) == 0; }

// The environment of `wine64 qel.exe`: the one given, as the Windows program
// would have it. Wine passes most variables through, takes USERPROFILE from
// it once the prefix's own value is gone (scripts/test-win), hides HOME, and
// starts the search path with WINEPATH instead of the Linux PATH.
void windowsEnvironment(std::vector<std::string>& env, const RunOptions& options) {
  if (std::none_of(options.env.begin(), options.env.end(), [](const auto& kv) { return kv.first == "USERPROFILE"; })) {
    const auto home = valueOf(env, "HOME");
    setValue(env, "USERPROFILE", home ? std::optional(programPath(*home)) : std::nullopt);
  }
  // A directory holding Linux Git brings the git.exe that runs it.
  std::optional<std::string> path = valueOf(env, "PATH");
  if (!path && options.onlyGivenEnvironment && ::getenv("PATH") != nullptr) path = ::getenv("PATH");
  std::string winePath;
  bool git = false;
  std::istringstream dirs(path.value_or(""));
  for (std::string dir; std::getline(dirs, dir, ':');) {
    if (dir.empty()) continue;
    winePath += (winePath.empty() ? "" : ";") + programPath(dir);
    git = git || holdsGit(dir);
  }
  const char* tools = ::getenv("QEL_TEST_WINDOWS_PATH");
  if (git && tools != nullptr && *tools) winePath += (winePath.empty() ? "" : ";") + programPath(tools);
  setValue(env, "WINEPATH", winePath.empty() ? std::nullopt : std::optional(winePath));
  // Wine's own programs in system32 give way to the files put there.
  if (!valueOf(env, "WINEDLLOVERRIDES")) setValue(env, "WINEDLLOVERRIDES", "powershell.exe,schtasks.exe=n");
  if (!valueOf(env, "WINEDEBUG")) setValue(env, "WINEDEBUG", "-all");
  if (!valueOf(env, "QEL_FAKE_ACL_STATE")) setValue(env, "QEL_FAKE_ACL_STATE", programPath(fakeAclStateFile()));
  // Wine turns arguments, variables and paths into UTF-16 by the character
  // set of the locale, which without one is ASCII: "é" would reach
  // qel.exe as other characters, where qel takes the UTF-8 bytes as given.
  if (!valueOf(env, "LC_ALL") && !valueOf(env, "LC_CTYPE") && !valueOf(env, "LANG")) {
    setValue(env, "LC_CTYPE", "C.UTF-8");
  }
  // What Wine itself needs, in a run that otherwise has only what it was given.
  if (options.onlyGivenEnvironment) {
    for (const char* name : {"WINEPREFIX", "WINESERVER", "WINELOADER", "TMPDIR"}) {
      if (const char* value = ::getenv(name); value != nullptr && !valueOf(env, name)) setValue(env, name, value);
    }
  }
}

void setNonBlocking(int fd) { fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) | O_NONBLOCK); }

void removeTree(const std::string& path) {
  struct stat st {};
  if (lstat(path.c_str(), &st) != 0) return;
  if (S_ISDIR(st.st_mode)) {
    chmod(path.c_str(), 0700);
    if (DIR* d = opendir(path.c_str())) {
      while (dirent* e = readdir(d)) {
        const std::string name = e->d_name;
        if (name == "." || name == "..") continue;
        removeTree(path + "/" + name);
      }
      closedir(d);
    }
    rmdir(path.c_str());
  } else {
    unlink(path.c_str());
  }
}

}  // namespace

ProgramStart programStart(const std::vector<std::string>& args, const RunOptions& options) {
  ProgramStart start;
  const bool windows = againstWindows() && options.binary.empty();
  if (!windows) start.argv.push_back(options.binary.empty() ? std::string(QEL_BINARY) : options.binary);
  start.argv.insert(start.argv.end(), args.begin(), args.end());
  start.env = childEnvironment(options);
  if (windows) windowsCommand(start.argv, start.env, options);
  return start;
}

namespace {

RunResult runOnce(ProgramStart& start, const RunOptions& options) {
  std::vector<std::string>& argvStore = start.argv;
  std::vector<std::string>& envStore = start.env;
  std::vector<char*> argv;
  for (auto& a : argvStore) argv.push_back(a.data());
  argv.push_back(nullptr);
  std::vector<char*> envp;
  for (auto& e : envStore) envp.push_back(e.data());
  envp.push_back(nullptr);

  int in[2], out[2], err[2];
  if (pipe2(in, O_CLOEXEC) != 0 || pipe2(out, O_CLOEXEC) != 0 || pipe2(err, O_CLOEXEC) != 0)
    throw std::runtime_error("pipe");
  // Closed before the child starts, so that its very first write finds no reader.
  if (options.stdoutUnread) {
    close(out[0]);
    out[0] = -1;
  }
  const int devnull = options.stdinFromNull ? open("/dev/null", O_RDONLY | O_CLOEXEC) : -1;

  const pid_t pid = fork();
  if (pid < 0) throw std::runtime_error("fork");
  if (pid == 0) {
    // Only async-signal-safe calls from here on.
    setpgid(0, 0);
    signal(SIGPIPE, SIG_DFL);
    dup2(options.stdinFromNull ? devnull : in[0], 0);
    dup2(out[1], 1);
    dup2(err[1], 2);
    if (!options.cwd.empty() && chdir(options.cwd.c_str()) != 0) _exit(127);
    for (const auto& [resource, value] : options.limits) {
      const rlimit limit{static_cast<rlim_t>(value), static_cast<rlim_t>(value)};
      if (setrlimit(resource, &limit) != 0) _exit(127);
    }
    execve(argv[0], argv.data(), envp.data());
    _exit(127);
  }
  close(in[0]);
  close(out[1]);
  close(err[1]);
  if (devnull >= 0) close(devnull);

  // The test process must survive writing to a child that stopped reading.
  static const bool ignored = [] {
    signal(SIGPIPE, SIG_IGN);
    return true;
  }();
  (void)ignored;

  int inFd = in[1];
  if (options.stdinFromNull || options.stdinData.empty()) {
    close(inFd);
    inFd = -1;
  } else {
    setNonBlocking(inFd);
  }
  if (out[0] >= 0) setNonBlocking(out[0]);
  setNonBlocking(err[0]);

  RunResult result;
  std::size_t written = 0;
  int outFd = out[0], errFd = err[0];
  const auto deadline = std::chrono::steady_clock::now() + options.timeout;
  bool killed = false;
  char buf[65536];
  while (outFd >= 0 || errFd >= 0) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) {
      kill(-pid, SIGKILL);
      killed = true;
      break;
    }
    pollfd fds[3];
    int n = 0;
    int idxIn = -1, idxOut = -1, idxErr = -1;
    if (inFd >= 0) fds[idxIn = n++] = {inFd, POLLOUT, 0};
    if (outFd >= 0) fds[idxOut = n++] = {outFd, POLLIN, 0};
    if (errFd >= 0) fds[idxErr = n++] = {errFd, POLLIN, 0};
    if (poll(fds, n, static_cast<int>(std::min<long long>(left.count(), 1000))) < 0 && errno != EINTR) break;
    if (idxIn >= 0 && fds[idxIn].revents) {
      const ssize_t w = write(inFd, options.stdinData.data() + written, options.stdinData.size() - written);
      if (w > 0) written += static_cast<std::size_t>(w);
      if ((w < 0 && errno != EAGAIN) || written == options.stdinData.size()) {
        close(inFd);
        inFd = -1;
      }
    }
    auto drain = [&](int& fd, int idx, std::string& into, std::size_t keep, std::size_t* count) {
      if (idx < 0 || !fds[idx].revents) return;
      const ssize_t r = read(fd, buf, sizeof buf);
      if (r > 0) {
        const auto n = static_cast<std::size_t>(r);
        if (count) *count += n;
        if (into.size() < keep) into.append(buf, std::min(n, keep - into.size()));
      } else if (r == 0 || errno != EAGAIN) {
        close(fd);
        fd = -1;
      }
    };
    drain(outFd, idxOut, result.out, options.keepOutput, &result.outBytes);
    drain(errFd, idxErr, result.err, static_cast<std::size_t>(-1), nullptr);
  }
  if (inFd >= 0) close(inFd);
  if (outFd >= 0) close(outFd);
  if (errFd >= 0) close(errFd);
  int status = 0;
  if (!killed) {
    // Output is closed; the child should end now. Do not wait forever.
    for (int i = 0; i < 12000; ++i) {
      const pid_t r = waitpid(pid, &status, WNOHANG);
      if (r == pid) break;
      if (r < 0) break;
      usleep(10000);
      if (i == 11999) {
        kill(-pid, SIGKILL);
        waitpid(pid, &status, 0);
      }
    }
  } else {
    waitpid(pid, &status, 0);
  }
  result.exitCode = (!killed && WIFEXITED(status)) ? WEXITSTATUS(status) : -1;
  return result;
}

}  // namespace

RunResult runQel(const std::vector<std::string>& args, const RunOptions& options) {
  const bool windows = againstWindows() && options.binary.empty();
  if (windows && !options.limits.empty()) {
    ADD_FAILURE() << "resource limits apply to the Linux program only; mark the test QEL_ONLY_ON(Linux, ...)";
    return {};
  }
  ProgramStart start = programStart(args, options);
  const auto startedAt = std::chrono::steady_clock::now();
  RunResult result = runOnce(start, options);
  // qel never fails without its sentence on standard error, and no row of the
  // tables has it end with status 1 in silence. Under Wine a run has now and
  // then ended that way all the same (about once in a few thousand starts
  // under load, in CI and on a development machine), with nothing of qel's
  // shown. Such a run is started once more, saying so on this program's
  // standard error and in its summary; a second silent end is the result. A
  // run that did reach a peer before it ended shows there twice, which the
  // rows that count requests catch.
  if (windows && result.exitCode == 1 && result.outBytes == 0 && result.err.empty()) {
    const auto ms =
        std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - startedAt).count();
    const auto* test = ::testing::UnitTest::GetInstance()->current_test_info();
    std::fprintf(stderr, "test support: %s%s%s: qel.exe ended with status 1 after %lld ms and printed nothing; started again\n",
                 test ? test->test_suite_name() : "", test ? "." : "", test ? test->name() : "",
                 static_cast<long long>(ms));
    countWindowsRestart();
    countWindowsRun();
    result = runOnce(start, options);
  }
  return result;
}

void windowsCommand(std::vector<std::string>& argv, std::vector<std::string>& env, const RunOptions& options) {
  const char* wine = ::getenv("QEL_TEST_WINE");
  argv.insert(argv.begin(), {wine != nullptr && *wine ? wine : "/usr/lib/wine/wine64", windowsProgram()});
  windowsEnvironment(env, options);
  countWindowsRun();
}

TempDir::TempDir() {
  const char* base = getenv("TMPDIR");
  std::string tmpl = std::string(base && *base ? base : "/tmp") + "/qel-test-XXXXXX";
  if (!mkdtemp(tmpl.data())) throw std::runtime_error("mkdtemp");
  path_ = tmpl;
  noteCreated(path_, 0700);
}

TempDir::~TempDir() { removeTree(path_); }

void writeFile(const std::string& path, const std::string& content, unsigned mode) {
  const int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd < 0) throw std::runtime_error("cannot write " + path + ": " + std::strerror(errno));
  fchmod(fd, static_cast<mode_t>(mode));
  noteCreated(path, mode);
  std::size_t off = 0;
  while (off < content.size()) {
    const ssize_t n = write(fd, content.data() + off, content.size() - off);
    if (n <= 0) break;
    off += static_cast<std::size_t>(n);
  }
  close(fd);
}

std::string readFile(const std::string& path) {
  std::ifstream f(path, std::ios::binary);
  std::stringstream ss;
  ss << f.rdbuf();
  return ss.str();
}

bool exists(const std::string& path) {
  struct stat st {};
  return lstat(path.c_str(), &st) == 0;
}

}  // namespace qel::test
