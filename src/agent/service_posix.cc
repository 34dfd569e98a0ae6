#include "agent/service.h"

#include <unistd.h>

#include <cstdlib>
#include <vector>

#include "common/paths.h"
#include "privatefs/privatefs.h"
#include "process/process.h"

namespace qel::agent {

namespace {

constexpr const char* kCannotRegister = "Cannot register current-user Qel systemd service";

std::optional<std::string> runningExecutable() {
  std::string buf(4096, '\0');
  for (;;) {
    ssize_t n = ::readlink("/proc/self/exe", buf.data(), buf.size());
    if (n < 0) return std::nullopt;
    if (static_cast<std::size_t>(n) < buf.size()) {
      buf.resize(static_cast<std::size_t>(n));
      return buf;
    }
    buf.resize(buf.size() * 2);
  }
}

bool systemctl(const ServiceToolRun& tool, const std::string& verb, const std::vector<std::string>& rest = {}) {
  std::vector<std::string> argv{tool.program, "--user", verb};
  argv.insert(argv.end(), rest.begin(), rest.end());
  process::Options options;
  options.deadline = tool.deadline;
  return process::run(argv, options).success();
}

}  // namespace

std::optional<std::string> serviceUnit(const std::string& executable) {
  if (executable.empty() || executable.front() != '/') return std::nullopt;
  std::string quoted;
  for (char c : executable) {
    if (c == '\n' || c == '\r' || c == '"' || c == '\\') return std::nullopt;
    // systemd expands "%" specifiers and "$" variables on the command line;
    // doubled, both stand for themselves.
    if (c == '%' || c == '$') quoted.push_back(c);
    quoted.push_back(c);
  }
  return "[Unit]\n"
         "Description=Qel host agent\n"
         "After=network-online.target\n"
         "Wants=network-online.target\n"
         "\n"
         "[Service]\n"
         "ExecStart=\"" + quoted + "\" agent run\n"
         "Restart=always\n"
         "RestartSec=10\n"
         "\n"
         "[Install]\n"
         "WantedBy=default.target\n";
}

std::optional<std::string> serviceUnitPath(const Environment& env) {
  std::string base;
  auto xdg = env.get("XDG_CONFIG_HOME");
  if (xdg && paths::isAbsolute(*xdg)) {
    base = *xdg;
  } else {
    auto home = paths::homeDirectory(env);
    if (!home) return std::nullopt;
    auto absoluteHome = paths::absolute(*home);
    if (!absoluteHome) return std::nullopt;
    base = paths::join(*absoluteHome, ".config");
  }
  return paths::join(paths::join(base, "systemd/user"), kUnitName);
}

Status installAgentService(const Environment& env) { return installAgentService(env, ServiceToolRun{}); }

Status installAgentService(const Environment& env, const ServiceToolRun& tool) {
  auto executable = runningExecutable();
  auto unit = executable ? serviceUnit(*executable) : std::nullopt;
  if (!unit) return fail("Unsafe executable location");
  if (env.nonEmpty("QEL_CONFIG_FILE")) {
    return fail("Linux automatic startup requires the default protected user identity path");
  }
  auto path = serviceUnitPath(env);
  if (!path) return fail(kCannotRegister);
  if (!privatefs::atomicPrivate(*path, *unit)) return fail(kCannotRegister);
  if (!systemctl(tool, "daemon-reload") || !systemctl(tool, "enable", {kUnitName})) return fail(kCannotRegister);
  if (!systemctl(tool, "restart", {kUnitName})) return fail("Qel systemd service registered but not started");
  return {};
}

}  // namespace qel::agent
