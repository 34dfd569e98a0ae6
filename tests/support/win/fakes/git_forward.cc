// git.exe for the end-to-end tests that drive qel.exe under Wine: it runs
// the machine's own Git, a Linux program that Wine starts directly, so that
// the tests' real repositories decide as they do for the Linux program.
// Arguments on Wine's Z: drive become the paths they stand for, and Git's
// answer comes back as Git for Windows gives it: its exit status, and paths
// it prints on a line of their own as "Z:/...". Git is looked for in the
// directories of the search path that lie on Z:, then in /usr/bin and /bin,
// so that a test's own wrapper script is found first. Wine loses a Linux child's
// exit status and does not wait for it, and hands it the standard streams of
// the Wine process rather than this program's own: so a shell writes Git's
// output and status to files, this program waits for the status and passes
// the output on.
#include <windows.h>
#include <shellapi.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

namespace {

std::string utf8(const std::wstring& text) {
  if (text.empty()) return "";
  const int n = ::WideCharToMultiByte(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), nullptr, 0, nullptr, nullptr);
  std::string out(static_cast<std::size_t>(n), '\0');
  ::WideCharToMultiByte(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), out.data(), n, nullptr, nullptr);
  return out;
}

std::wstring wide(const std::string& text) {
  if (text.empty()) return L"";
  const int n = ::MultiByteToWideChar(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), nullptr, 0);
  std::wstring out(static_cast<std::size_t>(n), L'\0');
  ::MultiByteToWideChar(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), out.data(), n);
  return out;
}

// "Z:\tmp\x" and "Z:/tmp/x" name /tmp/x; anything else stays as it is.
std::string unixPath(std::string text) {
  if (text.size() < 3 || (text[0] != 'Z' && text[0] != 'z') || text[1] != ':' || (text[2] != '\\' && text[2] != '/')) {
    return text;
  }
  text = text.substr(2);
  for (char& c : text) {
    if (c == '\\') c = '/';
  }
  return text;
}

// One argument quoted so that the command-line rules give it back unchanged.
std::wstring quoted(const std::wstring& arg) {
  std::wstring out = L"\"";
  std::size_t slashes = 0;
  for (wchar_t c : arg) {
    if (c == L'\\') {
      ++slashes;
      continue;
    }
    out.append(c == L'"' ? 2 * slashes + 1 : slashes, L'\\');
    slashes = 0;
    out += c;
  }
  out.append(2 * slashes, L'\\');
  return out + L"\"";
}

std::string readAll(const std::string& unixName) {
  const std::wstring name = L"Z:" + wide(unixName);
  std::ifstream in(name.c_str(), std::ios::binary);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

}  // namespace

int main() {
  int argc = 0;
  wchar_t** argv = ::CommandLineToArgvW(::GetCommandLineW(), &argc);
  if (argv == nullptr) return 125;
  char stem[96];
  std::snprintf(stem, sizeof stem, "/tmp/qel-git-forward-%lu-%llu", static_cast<unsigned long>(::GetCurrentProcessId()),
                static_cast<unsigned long long>(::GetTickCount64()));
  std::string unixSearch;
  wchar_t search[32768];
  const DWORD n = ::GetEnvironmentVariableW(L"PATH", search, 32768);
  std::istringstream dirs(n > 0 && n < 32768 ? utf8(std::wstring(search, n)) : "");
  for (std::string dir; std::getline(dirs, dir, ';');) {
    if (const std::string unix = unixPath(dir); unix.starts_with("/")) unixSearch += unix + ":";
  }
  std::wstring command = L"sh -c " +
                         quoted(L"o=$1; PATH=$2/usr/bin:/bin; shift 2; git \"$@\" >\"$o.out\" 2>\"$o.err\"; echo $? >\"$o.tmp\"; mv \"$o.tmp\" \"$o.status\"") +
                         L" sh " + quoted(wide(stem)) + L" " + quoted(wide(unixSearch));
  for (int i = 1; i < argc; ++i) command += L" " + quoted(wide(unixPath(utf8(argv[i]))));
  STARTUPINFOW startup{};
  startup.cb = sizeof startup;
  PROCESS_INFORMATION process{};
  if (!::CreateProcessW(L"Z:\\bin\\sh", command.data(), nullptr, nullptr, TRUE, 0, nullptr, nullptr, &startup, &process)) {
    return 126;
  }
  ::CloseHandle(process.hProcess);
  ::CloseHandle(process.hThread);
  const std::wstring statusFile = L"Z:" + wide(stem) + L".status";
  for (int waited = 0; ::GetFileAttributesW(statusFile.c_str()) == INVALID_FILE_ATTRIBUTES; waited += 5) {
    if (waited > 120000) return 124;
    ::Sleep(5);
  }
  const std::string out = readAll(std::string(stem) + ".out");
  const std::string err = readAll(std::string(stem) + ".err");
  const std::string status = readAll(std::string(stem) + ".status");
  for (const wchar_t* suffix : {L".out", L".err", L".status"}) ::DeleteFileW((L"Z:" + wide(stem) + suffix).c_str());
  std::istringstream lines(out);
  std::string printed;
  for (std::string line; std::getline(lines, line);) printed += (line.starts_with("/") ? "Z:" + line : line) + "\n";
  if (!out.empty() && !out.ends_with("\n") && !printed.empty()) printed.pop_back();
  DWORD written = 0;
  ::WriteFile(::GetStdHandle(STD_ERROR_HANDLE), err.data(), static_cast<DWORD>(err.size()), &written, nullptr);
  ::WriteFile(::GetStdHandle(STD_OUTPUT_HANDLE), printed.data(), static_cast<DWORD>(printed.size()), &written, nullptr);
  return status.empty() ? 127 : std::atoi(status.c_str());
}
