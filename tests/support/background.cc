#include "support/background.h"

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <sstream>
#include <stdexcept>
#include <thread>

#include "support/program.h"


namespace qel::test {

bool haveStrace() { return std::system("strace -V >/dev/null 2>&1") == 0; }

Background spawnBackground(const std::vector<std::string>& args, const RunOptions& options,
                           const std::vector<std::string>& straceArgs) {
  Background bg;
  bg.traced = !straceArgs.empty();
  const bool windows = againstWindows() && options.binary.empty();
  if (windows && bg.traced) throw std::runtime_error("strace holds only the Linux program; mark the test Linux-only");
  // The same program and environment as runQel's.
  ProgramStart start = programStart(args, options);
  std::vector<std::string>& argv = start.argv;
  std::vector<std::string>& envText = start.env;
  if (bg.traced) {
    std::vector<std::string> strace = {"strace", "-f", "-qq", "-o", "/dev/null"};
    strace.insert(strace.end(), straceArgs.begin(), straceArgs.end());
    argv.insert(argv.begin(), strace.begin(), strace.end());
  }
  if (windows) {
    // wine64 kill_launcher.exe <signal> <qel.exe> ...: the launcher starts
    // qel.exe by its Windows path and ends it when the signal file appears.
    const char* launcher = ::getenv("QEL_TEST_KILL_LAUNCHER");
    if (launcher == nullptr || *launcher == '\0')
      throw std::runtime_error("QEL_TEST_KILL_LAUNCHER names no kill_launcher.exe (scripts/test-win sets it)");
    std::string dir = std::string(::getenv("TMPDIR") ? ::getenv("TMPDIR") : "/tmp") + "/qel-kill-XXXXXX";
    if (::mkdtemp(dir.data()) == nullptr) throw std::runtime_error("mkdtemp");
    bg.signal = dir + "/end";
    argv[1] = programPath(argv[1]);
    argv.insert(argv.begin() + 1, {launcher, programPath(bg.signal)});
  }
  if (bg.traced) {
    // LeakSanitizer cannot run under ptrace and fails the traced process (and
    // every child strace follows) at exit; leaks are checked in untraced runs.
    auto asan = std::find_if(envText.begin(), envText.end(),
                             [](const std::string& e) { return e.starts_with("ASAN_OPTIONS="); });
    if (asan == envText.end())
      envText.push_back("ASAN_OPTIONS=detect_leaks=0");
    else
      *asan += ":detect_leaks=0";
  }

  std::vector<char*> cargv, cenv;
  for (auto& a : argv) cargv.push_back(a.data());
  cargv.push_back(nullptr);
  for (auto& e : envText) cenv.push_back(e.data());
  cenv.push_back(nullptr);

  bg.pid = ::fork();
  if (bg.pid == 0) {
    const int null = ::open("/dev/null", O_RDWR);
    ::dup2(null, 0);
    ::dup2(null, 1);
    ::dup2(null, 2);
    if (!options.cwd.empty() && ::chdir(options.cwd.c_str()) != 0) ::_exit(127);
    // strace itself is looked up on this process's search path.
    ::execvpe(cargv[0], cargv.data(), cenv.data());
    ::_exit(127);
  }
  return bg;
}

pid_t Background::qel() const {
  if (!traced) return pid;
  // The traced program is strace's child.
  std::unique_ptr<DIR, int (*)(DIR*)> proc(::opendir("/proc"), ::closedir);
  while (const dirent* e = ::readdir(proc.get())) {
    const pid_t candidate = static_cast<pid_t>(std::atoi(e->d_name));
    if (candidate <= 0) continue;
    std::ifstream stat("/proc/" + std::string(e->d_name) + "/stat");
    std::string line;
    std::getline(stat, line);
    const auto close = line.rfind(')');
    if (close == std::string::npos) continue;
    std::istringstream rest(line.substr(close + 2));
    char state;
    pid_t parent = 0;
    rest >> state >> parent;
    if (parent == pid) return candidate;
  }
  return -1;
}

bool Background::waitFor(const std::function<bool()>& ready) const {
  const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (std::chrono::steady_clock::now() < end) {
    if (ready()) return true;
    int status = 0;
    if (::waitpid(pid, &status, WNOHANG) == pid) return ready();
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return false;
}

namespace {

// Whether a process is gone or a zombie: either way its files are closed.
bool ended(pid_t pid) {
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string line;
  if (!std::getline(stat, line)) return true;
  const auto close = line.rfind(')');
  return close != std::string::npos && close + 2 < line.size() && (line[close + 2] == 'Z' || line[close + 2] == 'X');
}

}  // namespace

void Background::kill9() {
  if (pid <= 0) return;
  if (!signal.empty()) {
    // The launcher waits for qel.exe to end before it exits; the wineserver
    // closes its handles (and so its locks) as it ends.
    std::ofstream(signal).put('\n');
    wait();
    return;
  }
  const pid_t target = qel();
  if (target > 0) ::kill(target, SIGKILL);
  if (traced) {
    // strace would sit out its injected delay before reaping; end it too.
    ::kill(pid, SIGKILL);
    wait();
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (target > 0 && !ended(target) && std::chrono::steady_clock::now() < end)
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    return;
  }
  wait();
}

int Background::wait() {
  if (pid <= 0) return -1;
  int status = 0;
  const pid_t waited = ::waitpid(pid, &status, 0);
  pid = -1;
  if (waited < 0) return -1;
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

Background::~Background() {
  if (pid > 0) {
    if (!signal.empty()) {
      kill9();
    } else {
      ::kill(pid, SIGKILL);
      int status = 0;
      ::waitpid(pid, &status, 0);
    }
  }
  if (!signal.empty()) {
    ::unlink(signal.c_str());
    ::rmdir(signal.substr(0, signal.rfind('/')).c_str());
  }
}

}  // namespace qel::test
