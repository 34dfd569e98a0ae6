// A stand-in for a system tool (schtasks.exe, git.exe) in the Windows tests,
// copied under the tool's name. Each run appends its arguments, exactly as
// the system splits its command line, to the file in QEL_FAKE_LOG: one line
// "=<argument>" each, then a line "." (an argument may well be "--"). It
// answers from the file in QEL_FAKE_SCRIPT, one line per answer: an argument
// it answers (the first line whose argument is among the run's arguments
// wins), a tab, the exit status, a tab and the text it prints on standard
// output. Without a matching line it exits with status 9. The status "hang"
// makes it wait without end instead (until something ends it). When
// QEL_FAKE_KEEP_AFTER names an argument, the file that the argument after it
// names is copied to QEL_FAKE_KEEP first: the program under test may well
// remove it as soon as the tool is done.
#include <windows.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

namespace {

std::string utf8(const wchar_t* text) {
  const int n = ::WideCharToMultiByte(CP_UTF8, 0, text, -1, nullptr, 0, nullptr, nullptr);
  std::string out(n > 0 ? static_cast<std::size_t>(n - 1) : 0, '\0');
  if (n > 1) ::WideCharToMultiByte(CP_UTF8, 0, text, -1, out.data(), n, nullptr, nullptr);
  return out;
}

std::string variable(const wchar_t* name) {
  wchar_t buf[32768];
  const DWORD n = ::GetEnvironmentVariableW(name, buf, 32768);
  return n > 0 && n < 32768 ? utf8(buf) : std::string();
}

}  // namespace

int main() {
  int argc = 0;
  wchar_t** argv = ::CommandLineToArgvW(::GetCommandLineW(), &argc);
  if (argv == nullptr) return 8;
  std::vector<std::string> args;
  for (int i = 1; i < argc; ++i) args.push_back(utf8(argv[i]));
  if (const std::string log = variable(L"QEL_FAKE_LOG"); !log.empty()) {
    std::ofstream out(std::filesystem::u8path(log), std::ios::app | std::ios::binary);
    for (const auto& a : args) out << "=" << a << "\n";
    out << ".\n";
  }
  if (const std::string after = variable(L"QEL_FAKE_KEEP_AFTER"); !after.empty()) {
    auto at = std::find(args.begin(), args.end(), after);
    if (at != args.end() && at + 1 != args.end()) {
      std::error_code ignored;
      const auto kept = std::filesystem::u8path(variable(L"QEL_FAKE_KEEP"));
      std::filesystem::copy_file(std::filesystem::u8path(*(at + 1)), kept,
                                 std::filesystem::copy_options::overwrite_existing, ignored);
    }
  }
  std::ifstream script(std::filesystem::u8path(variable(L"QEL_FAKE_SCRIPT")), std::ios::binary);
  for (std::string line; std::getline(script, line);) {
    std::istringstream fields(line);
    std::string answers, status, text;
    std::getline(fields, answers, '\t');
    std::getline(fields, status, '\t');
    std::getline(fields, text);
    if (std::find(args.begin(), args.end(), answers) == args.end()) continue;
    if (status == "hang") {
      for (;;) ::Sleep(INFINITE);
    }
    std::fwrite(text.data(), 1, text.size(), stdout);
    std::fflush(stdout);
    return std::atoi(status.c_str());
  }
  return 9;
}
