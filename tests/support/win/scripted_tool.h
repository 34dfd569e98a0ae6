// Windows test fixtures around the scripted tool (support/win/fakes): a
// temporary directory, the tool copied into it under a system tool's name,
// and the process's own variables set for the tool and the code under test.
#pragma once

#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace qel::test {

// Between UTF-8 text and a path of the file system.
inline std::filesystem::path winPath(const std::string& text) {
  return std::filesystem::path(std::u8string(text.begin(), text.end()));
}
inline std::string utf8Path(const std::filesystem::path& path) {
  const std::u8string text = path.u8string();
  return std::string(text.begin(), text.end());
}

// A fresh directory under the system's temporary directory, removed with its
// content on destruction. `name` becomes part of its own name (spaces and
// all).
class WinTempDir {
 public:
  explicit WinTempDir(const std::string& name = "qel");
  ~WinTempDir();
  WinTempDir(const WinTempDir&) = delete;
  WinTempDir& operator=(const WinTempDir&) = delete;
  // UTF-8, with backslashes.
  std::string path() const { return utf8Path(path_); }
  std::string file(const std::string& name) const { return utf8Path(path_ / winPath(name)); }

 private:
  std::filesystem::path path_;
};

void writeWinFile(const std::string& path, const std::string& content);
std::string readWinFile(const std::string& path);

// Sets (or with nullopt removes) process variables and puts the old values
// back on destruction; children started meanwhile inherit them.
class ScopedVariables {
 public:
  ScopedVariables() = default;
  ~ScopedVariables();
  ScopedVariables(const ScopedVariables&) = delete;
  ScopedVariables& operator=(const ScopedVariables&) = delete;
  void set(const std::string& name, const std::optional<std::string>& value);

 private:
  std::map<std::string, std::optional<std::string>> saved_;
};

// The scripted tool, installed as `name` (e.g. "schtasks.exe") in `dir`, with
// its log and script files beside it, both empty.
class ScriptedTool {
 public:
  ScriptedTool(const std::string& dir, const std::string& name);
  // One answer: for runs with this argument, the exit status and what it
  // prints. Earlier answers win.
  void answer(const std::string& firstArgument, int status, const std::string& output = "");
  // For runs with this argument: never exits.
  void hang(const std::string& firstArgument);
  // Each run keeps a copy of the file named after `argument` (kept()).
  void keepFileAfter(ScopedVariables& variables, const std::string& argument) const;
  // The copy the last run with that argument kept; empty when none did.
  std::string kept() const;
  // Points QEL_FAKE_LOG and QEL_FAKE_SCRIPT at this tool's files.
  void activate(ScopedVariables& variables) const;
  // The runs so far, each the argument list after the program name.
  std::vector<std::vector<std::string>> calls() const;
  const std::string& path() const { return path_; }

 private:
  std::string path_, log_, script_, kept_;
};

}  // namespace qel::test
