#include "support/win/scripted_tool.h"

#include <windows.h>

#include <cstdlib>
#include <fstream>
#include <sstream>
#include <system_error>

namespace qel::test {

namespace {

std::wstring wide(const std::string& s) { return winPath(s).wstring(); }

// The scripted tool as the build made it; a path of the build machine
// ("/...") is reached through Wine's drive Z:.
std::filesystem::path builtTool() {
  std::string built = QEL_SCRIPTED_TOOL;
  if (!built.empty() && built.front() == '/') {
    for (char& c : built) {
      if (c == '/') c = '\\';
    }
    built = "Z:" + built;
  }
  return winPath(built);
}

}  // namespace

WinTempDir::WinTempDir(const std::string& name) {
  const auto base = std::filesystem::temp_directory_path();
  for (unsigned i = ::GetTickCount() ^ ::GetCurrentProcessId();; ++i) {
    auto candidate = base / winPath(name + " " + std::to_string(i));
    std::error_code ec;
    if (std::filesystem::create_directory(candidate, ec)) {
      path_ = candidate;
      return;
    }
    if (ec) std::abort();
  }
}

WinTempDir::~WinTempDir() {
  std::error_code ec;
  std::filesystem::remove_all(path_, ec);
}

void writeWinFile(const std::string& path, const std::string& content) {
  std::ofstream out(winPath(path), std::ios::binary | std::ios::trunc);
  out << content;
}

std::string readWinFile(const std::string& path) {
  std::ifstream in(winPath(path), std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

ScopedVariables::~ScopedVariables() {
  for (const auto& [name, value] : saved_) {
    ::_wputenv_s(wide(name).c_str(), value ? wide(*value).c_str() : L"");
  }
}

void ScopedVariables::set(const std::string& name, const std::optional<std::string>& value) {
  if (!saved_.contains(name)) {
    const char* old = std::getenv(name.c_str());
    saved_[name] = old ? std::optional<std::string>(old) : std::nullopt;
  }
  // An empty value removes the variable.
  ::_wputenv_s(wide(name).c_str(), value ? wide(*value).c_str() : L"");
}

ScriptedTool::ScriptedTool(const std::string& dir, const std::string& name)
    : path_(utf8Path(winPath(dir) / winPath(name))),
      log_(utf8Path(winPath(dir) / winPath(name + ".log"))),
      script_(utf8Path(winPath(dir) / winPath(name + ".script"))),
      kept_(utf8Path(winPath(dir) / winPath(name + ".kept"))) {
  std::filesystem::copy_file(builtTool(), winPath(path_),
                             std::filesystem::copy_options::overwrite_existing);
  writeWinFile(script_, "");
  writeWinFile(log_, "");
}

void ScriptedTool::answer(const std::string& firstArgument, int status, const std::string& output) {
  writeWinFile(script_, readWinFile(script_) + firstArgument + "\t" + std::to_string(status) + "\t" + output + "\n");
}

void ScriptedTool::hang(const std::string& firstArgument) {
  writeWinFile(script_, readWinFile(script_) + firstArgument + "\thang\t\n");
}

void ScriptedTool::keepFileAfter(ScopedVariables& variables, const std::string& argument) const {
  variables.set("QEL_FAKE_KEEP_AFTER", argument);
  variables.set("QEL_FAKE_KEEP", kept_);
}

std::string ScriptedTool::kept() const { return readWinFile(kept_); }

void ScriptedTool::activate(ScopedVariables& variables) const {
  variables.set("QEL_FAKE_LOG", log_);
  variables.set("QEL_FAKE_SCRIPT", script_);
}

std::vector<std::vector<std::string>> ScriptedTool::calls() const {
  std::vector<std::vector<std::string>> out;
  std::istringstream all(readWinFile(log_));
  std::vector<std::string> current;
  for (std::string line; std::getline(all, line);) {
    if (line == ".") {
      out.push_back(std::move(current));
      current.clear();
    } else if (line.starts_with("=")) {
      current.push_back(line.substr(1));
    }
  }
  return out;
}

}  // namespace qel::test
