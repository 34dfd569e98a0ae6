// Child processes on Windows: CreateProcessW with a command line quoted for
// the argument rules of CommandLineToArgvW and the C runtime, a sorted
// Unicode environment block, the null device as standard input, one pipe for
// the captured output, and a job object holding the child and everything it
// starts, so that a deadline ends the whole tree.
#include <windows.h>

#include <algorithm>
#include <cwctype>

#include "common/environment.h"
#include "common/paths.h"
#include "common/trace.h"
#include "common/windows_win.h"
#include "process/process.h"
#include "process/run_trace.h"

namespace qel::process {

namespace {

using Clock = std::chrono::steady_clock;

class Handle {
 public:
  explicit Handle(HANDLE h = nullptr) : h_(h == INVALID_HANDLE_VALUE ? nullptr : h) {}
  ~Handle() { reset(); }
  Handle(const Handle&) = delete;
  Handle& operator=(const Handle&) = delete;
  HANDLE get() const { return h_; }
  HANDLE* out() {
    reset();
    return &h_;
  }
  void reset(HANDLE h = nullptr) {
    if (h_ != nullptr) ::CloseHandle(h_);
    h_ = h == INVALID_HANDLE_VALUE ? nullptr : h;
  }

 private:
  HANDLE h_;
};

bool endsWithNoCase(const std::wstring& s, std::wstring_view suffix) {
  if (s.size() < suffix.size()) return false;
  for (std::size_t i = 0; i < suffix.size(); ++i) {
    if (std::towlower(s[s.size() - suffix.size() + i]) != std::towlower(suffix[i])) return false;
  }
  return true;
}

// A batch file runs under cmd.exe, which reads its command line by rules of
// its own: "%" and "!" expand variables even inside quotes, and a quote or a
// line break can end the quoting. Arguments with any of those are refused;
// the rest are quoted whenever cmd.exe would treat a character specially.
bool batchSafe(const std::wstring& arg) { return arg.find_first_of(L"\"%!\r\n") == std::wstring::npos; }

void appendBatchArgument(std::wstring& line, const std::wstring& arg) {
  if (!arg.empty() && arg.find_first_of(L" \t\v&|<>^(),;=") == std::wstring::npos) {
    line += arg;
    return;
  }
  line += windows::quoteArgument(arg);
}

// The command line: the program quoted as the first word (a path never
// holds a quote), then each argument.
std::optional<std::wstring> commandLine(const std::wstring& program, const std::vector<std::string>& argv) {
  if (program.find(L'"') != std::wstring::npos) return std::nullopt;
  const bool batch = endsWithNoCase(program, L".bat") || endsWithNoCase(program, L".cmd");
  std::wstring line = L"\"" + program + L"\"";
  for (std::size_t i = 1; i < argv.size(); ++i) {
    auto arg = windows::wide(argv[i]);
    if (!arg) return std::nullopt;
    line.push_back(L' ');
    if (batch) {
      if (!batchSafe(*arg)) return std::nullopt;
      appendBatchArgument(line, *arg);
    } else {
      line += windows::quoteArgument(*arg);
    }
  }
  // The system's limit for a command line, its final NUL included.
  if (line.size() >= 32767) return std::nullopt;
  return line;
}

bool isFile(const std::string& path) {
  auto name = windows::wide(path);
  if (!name) return false;
  const DWORD attributes = ::GetFileAttributesW(name->c_str());
  return attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_DIRECTORY) == 0;
}

std::vector<std::string> split(std::string_view text, char by) {
  std::vector<std::string> out;
  for (;;) {
    const std::size_t at = text.find(by);
    out.emplace_back(text.substr(0, at));
    if (at == std::string_view::npos) break;
    text.remove_prefix(at + 1);
  }
  return out;
}

std::string lower(std::string s) {
  for (char& c : s) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return s;
}

SECURITY_ATTRIBUTES inheritable() {
  SECURITY_ATTRIBUTES sa{};
  sa.nLength = sizeof sa;
  sa.bInheritHandle = TRUE;
  return sa;
}

HANDLE openNull(bool write) {
  SECURITY_ATTRIBUTES sa = inheritable();
  return ::CreateFileW(L"NUL", write ? GENERIC_WRITE : GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, &sa,
                       OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
}

// Reads what the pipe holds now, without waiting, up to the bound. Answers
// false when the output ended (the last writer closed it) or went over.
bool readAvailable(HANDLE pipe, const Options& options, Outcome& out) {
  char buf[16384];
  for (;;) {
    DWORD available = 0;
    if (!::PeekNamedPipe(pipe, nullptr, 0, nullptr, &available, nullptr)) return false;
    if (available == 0) return true;
    DWORD got = 0;
    if (!::ReadFile(pipe, buf, std::min<DWORD>(available, sizeof buf), &got, nullptr)) return false;
    const std::size_t room = options.outputLimit - out.output.size();
    if (got > room) {
      out.output.append(buf, room);
      out.outputOverLimit = true;
      return false;
    }
    out.output.append(buf, got);
  }
}

// How often the output pipe is looked at while the child runs: anonymous
// pipes cannot be waited on together with the process.
constexpr DWORD kPollMillis = 10;

// The handles of one run, in the order they are made, so that they are
// closed in the reverse order whichever step fails.
struct Child {
  Handle input;       // the null device, the child's standard input
  Handle output;      // the read end of the output pipe, when output is captured
  Handle writeEnd;    // its write end, the child's standard output
  Handle nullOutput;  // the null device, for what is not captured
  Handle job;         // holds the child and everything it starts
  Handle process;
  bool inJob = false;
};

// Starts the program with standard input from the null device and its output
// into a pipe (when captured) or the null device, in a job from its first
// instruction. Answers why it did not start (a text only while tracing for a
// failed CreateProcessW), nothing when it did.
std::optional<std::string> spawn(const std::string& program, const std::vector<std::string>& argv,
                                 const Options& options, Child& child) {
  auto wideProgram = windows::wide(program);
  if (!wideProgram) return "a name that cannot be converted";
  auto line = commandLine(*wideProgram, argv);
  if (!line) return "an argument that cannot be passed on safely";
  auto block = windows::environmentBlock(options.env);
  if (!block) return "an environment that cannot be converted";
  std::optional<std::wstring> directory;
  if (!options.workingDirectory.empty()) {
    directory = windows::wide(options.workingDirectory);
    if (!directory) return "a working directory that cannot be converted";
  }

  child.input.reset(openNull(false));
  const bool capture = options.outputLimit > 0;
  if (capture) {
    SECURITY_ATTRIBUTES sa = inheritable();
    if (!::CreatePipe(child.output.out(), child.writeEnd.out(), &sa, 0)) return "no pipe for its output";
    ::SetHandleInformation(child.output.get(), HANDLE_FLAG_INHERIT, 0);
  }
  child.nullOutput.reset(openNull(true));
  if (child.input.get() == nullptr || child.nullOutput.get() == nullptr) return "no null device";

  STARTUPINFOW startup{};
  startup.cb = sizeof startup;
  startup.dwFlags = STARTF_USESTDHANDLES;
  startup.hStdInput = child.input.get();
  startup.hStdOutput = capture ? child.writeEnd.get() : child.nullOutput.get();
  startup.hStdError = capture && options.mergeStderr ? child.writeEnd.get() : child.nullOutput.get();

  child.job.reset(::CreateJobObjectW(nullptr, nullptr));
  PROCESS_INFORMATION info{};
  std::wstring mutableLine = *line;
  if (!::CreateProcessW(wideProgram->c_str(), mutableLine.data(), nullptr, nullptr, TRUE,
                        CREATE_SUSPENDED | CREATE_UNICODE_ENVIRONMENT | CREATE_NO_WINDOW, block->data(),
                        directory ? directory->c_str() : nullptr, &startup, &info)) {
    const DWORD error = ::GetLastError();
    return trace::on() ? "could not start " + trace::quote(program) + " (" + windows::errorText(error) + ")"
                       : std::string();
  }
  child.process.reset(info.hProcess);
  Handle thread(info.hThread);
  // In the job before it runs a single instruction, so that nothing it
  // starts can escape the deadline. Where a job cannot be had, the deadline
  // still ends the child itself.
  child.inJob = child.job.get() != nullptr && ::AssignProcessToJobObject(child.job.get(), child.process.get());
  ::ResumeThread(thread.get());
  thread.reset();
  child.writeEnd.reset();
  child.input.reset();
  child.nullOutput.reset();
  return std::nullopt;
}

// Reads the output (when captured) until it ends, the child ends, the bound
// is passed or the deadline comes. A grandchild that keeps the pipe open is
// not waited for. Answers whether the child's job was ended.
bool watch(const Child& child, const Options& options, Outcome& out) {
  bool killed = false;
  auto killTree = [&] {
    if (child.inJob) ::TerminateJobObject(child.job.get(), 1);
    ::TerminateProcess(child.process.get(), 1);
    killed = true;
  };
  const bool hasDeadline = options.deadline.has_value();
  const Clock::time_point deadline = Clock::now() + options.deadline.value_or(std::chrono::milliseconds(0));
  bool reading = options.outputLimit > 0;
  for (;;) {
    if (reading && !readAvailable(child.output.get(), options, out)) {
      reading = false;
      if (out.outputOverLimit) {
        killTree();
        break;
      }
    }
    DWORD wait = reading ? kPollMillis : INFINITE;
    if (hasDeadline) {
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
      if (left <= 0) {
        killTree();
        out.timedOut = true;
        break;
      }
      wait = std::min<DWORD>(wait, static_cast<DWORD>(std::min<long long>(left + 1, 1 << 30)));
    }
    if (::WaitForSingleObject(child.process.get(), wait) == WAIT_OBJECT_0) {
      // What the child wrote before it ended.
      if (reading) (void)readAvailable(child.output.get(), options, out);
      if (out.outputOverLimit) killTree();
      break;
    }
  }
  return killed;
}

// Waits for the child to end and records how it did. A child this run ended
// has no exit status to report, nor has one past its deadline.
void reap(const Child& child, bool killed, Outcome& out) {
  ::WaitForSingleObject(child.process.get(), INFINITE);
  DWORD code = 0;
  if (!killed && !out.timedOut && ::GetExitCodeProcess(child.process.get(), &code)) {
    out.exited = true;
    out.exitCode = static_cast<int>(code);
  }
}

}  // namespace

std::optional<std::string> findOnPath(const std::string& name) {
  if (name.empty() || name.find('\0') != std::string::npos) return std::nullopt;
  if (name.find_first_of("\\/:") != std::string::npos) {
    if (paths::isAbsolute(name) && isFile(name)) return name;
    return std::nullopt;
  }
  const Environment& env = processEnvironment();
  const auto path = env.nonEmpty("PATH");
  if (!path) return std::nullopt;
  std::vector<std::string> extensions;
  for (auto& ext : split(env.nonEmpty("PATHEXT").value_or(".COM;.EXE;.BAT;.CMD"), ';')) {
    if (ext.size() > 1 && ext[0] == '.') extensions.push_back(lower(ext));
  }
  // A name that already carries one of the extensions is taken as it is;
  // any other gets each extension in turn, as the command interpreter does.
  const std::size_t dot = name.rfind('.');
  const bool hasExtension =
      dot != std::string::npos &&
      std::find(extensions.begin(), extensions.end(), lower(name.substr(dot))) != extensions.end();
  for (std::string dir : split(*path, ';')) {
    if (dir.size() >= 2 && dir.front() == '"' && dir.back() == '"') dir = dir.substr(1, dir.size() - 2);
    // Only absolute directories: an empty or relative entry would run a
    // program from whatever the current directory happens to be.
    if (!paths::isAbsolute(dir)) continue;
    if (hasExtension) {
      const std::string candidate = paths::join(dir, name);
      if (isFile(candidate)) return candidate;
      continue;
    }
    for (const auto& ext : extensions) {
      const std::string candidate = paths::join(dir, name + ext);
      if (isFile(candidate)) return candidate;
    }
  }
  return std::nullopt;
}

Outcome run(const std::vector<std::string>& argv, const Options& options) {
  Outcome out;
  if (argv.empty()) return out;
  std::string program = argv[0];
  if (program.find_first_of("\\/:") == std::string::npos) {
    auto found = findOnPath(program);
    if (!found) {
      if (trace::on()) detail::traceNotStarted(argv, options, "not found on PATH");
      return out;
    }
    program = *found;
  }

  const auto start = trace::on() ? Clock::now() : Clock::time_point{};
  Child child;
  if (auto why = spawn(program, argv, options, child)) {
    if (trace::on()) detail::traceNotStarted(argv, options, *why);
    return out;
  }
  out.started = true;

  const bool killed = watch(child, options, out);
  reap(child, killed, out);
  if (trace::on()) detail::traceEnded(argv, options, out, 0, Clock::now() - start);
  return out;
}

}  // namespace qel::process
