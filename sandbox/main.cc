// qel-sandbox DIR [--port N] [--state FILE] [--hook-url URL] [--approve-after SECONDS] [--soak SEED]
// qel-sandbox hook --token-file FILE [--port N] [--port-file FILE]
//
// The first form serves the sandbox until SIGINT or SIGTERM. The second is a
// small stand-in for the local OpenClaw hook: it prints every delivery it
// receives and confirms it, so that one listener cycle can be watched.
#include <signal.h>

#include <algorithm>
#include <charconv>
#include <cstdio>
#include <fstream>
#include <iostream>
#include <sstream>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "fake/fake_service.h"
#include "privatefs/privatefs.h"
#include "service/sandbox.h"

namespace {

constexpr const char* kUsage =
    "Usage: qel-sandbox DIR [--port N] [--state FILE] [--hook-url URL] [--approve-after SECONDS] [--soak SEED]\n"
    "       qel-sandbox hook --token-file FILE [--port N] [--port-file FILE]\n";

// Returns exit status 2, so callers can write return usage().
int usage() {
  std::fputs(kUsage, stderr);
  return 2;
}

// from_chars must consume the whole text and the value must lie in [low, high]. So "", "80x" and
// "+1" are refused, and *out is untouched on failure.
bool number(const std::string& text, int low, int high, int* out) {
  int value = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (ec != std::errc() || end != text.data() + text.size() || value < low || value > high) return false;
  *out = value;
  return true;
}

// Blocks the stop signals in every thread and waits for one of them.
sigset_t stopSignals() {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGTERM);
  // Threads started later inherit this mask, so this must run before any server thread exists.
  // Otherwise a signal could land on a thread that doesn't wait for it.
  pthread_sigmask(SIG_BLOCK, &set, nullptr);
  return set;
}

void waitForStop(const sigset_t& set) {
  int sig = 0;
  sigwait(&set, &sig);
}

// A missing or unreadable file yields an empty string.
std::string firstLine(const std::string& path) {
  std::ifstream in(path);
  std::string line;
  std::getline(in, line);
  return line;
}

// Each flag needs a following value; an unknown flag or a port outside 1 to 65535 prints usage. A
// repeated flag overrides the earlier one.
int runHook(const std::vector<std::string>& args) {
  std::string tokenFile, portFile;
  int port = 0;
  for (std::size_t i = 0; i < args.size(); ++i) {
    const bool hasValue = i + 1 < args.size();
    if (args[i] == "--token-file" && hasValue) {
      tokenFile = args[++i];
    } else if (args[i] == "--port-file" && hasValue) {
      portFile = args[++i];
    } else if (args[i] == "--port" && hasValue && number(args[i + 1], 1, 65535, &port)) {
      ++i;
    } else {
      return usage();
    }
  }
  if (tokenFile.empty()) return usage();
  // Signals are blocked before the server thread is created, so that thread inherits the mask.
  const sigset_t signals = stopSignals();
  std::unique_ptr<qel::fake::FakeService> server;
  try {
    // Recording is off because this mode never reads requests(). A port of 0 picks a free port.
    server = std::make_unique<qel::fake::FakeService>(qel::fake::ServerOptions{port, false});
  } catch (const std::exception&) {
    std::fputs("qel-sandbox hook: cannot listen on 127.0.0.1\n", stderr);
    return 1;
  }
  // The shared counter numbers accepted calls as run-1, run-2 and so on; refused calls do not
  // advance it.
  auto received = std::make_shared<int>(0);
  server->on("POST", "/hooks/agent", [tokenFile, received](const qel::fake::RecordedRequest& r) {
    qel::fake::Reply reply;
    // The token is read per call: the sandbox writes it after the hook starts.
    if (r.header("Authorization") != "Bearer " + firstLine(tokenFile)) {
      std::printf("hook: refused a call without the configured token\n");
      std::fflush(stdout);
      reply.status = 401;
      reply.body = R"({"ok":false,"error":"unauthorized"})";
      return reply;
    }
    const auto body = nlohmann::json::parse(r.body, nullptr, false);
    const std::string runId = "run-" + std::to_string(++*received);
    std::ostringstream out;
    out << "hook: received \"" << body.value("name", "") << "\" for agent " << body.value("agentId", "")
        << ", session " << body.value("sessionKey", "") << " (" << r.header("Idempotency-Key") << ")\n";
    std::istringstream lines(body.value("message", ""));
    for (std::string line; std::getline(lines, line);) {
      // A long line is cut to 197 characters plus "...", 200 in all.
      if (line.size() > 200) line = line.substr(0, 197) + "...";
      out << "hook: | " << line << "\n";
    }
    out << "hook: confirmed as " << runId << "\n";
    std::fputs(out.str().c_str(), stdout);
    std::fflush(stdout);
    // The Reply defaults give status 200 and application/json.
    reply.body = nlohmann::json{{"ok", true}, {"runId", runId}}.dump();
    return reply;
  });
  const std::string url = "http://127.0.0.1:" + std::to_string(server->port()) + "/hooks/agent";
  if (!portFile.empty()) {
    // The URL written here carries the port actually bound, which matters when port 0 picked a
    // free one.
    if (auto written = qel::privatefs::atomicPrivate(portFile, url + "\n"); !written) {
      std::fprintf(stderr, "qel-sandbox hook: %s\n", written.error().text.c_str());
      return 1;
    }
  }
  std::printf("hook: a stand-in for the local OpenClaw hook at %s\n", url.c_str());
  std::fflush(stdout);
  waitForStop(signals);
  return 0;
}

// The first argument not starting with '-' becomes DIR; a second one prints usage.
int runSandbox(const std::vector<std::string>& args) {
  qel::sandbox::Options options;
  options.log = true;
  for (std::size_t i = 0; i < args.size(); ++i) {
    const bool hasValue = i + 1 < args.size();
    int value = 0;
    if (args[i] == "--port" && hasValue && number(args[i + 1], 1, 65535, &options.port)) {
      ++i;
    } else if (args[i] == "--state" && hasValue && !args[i + 1].empty()) {
      options.statePath = args[++i];
    } else if (args[i] == "--hook-url" && hasValue) {
      options.hookUrl = args[++i];
    } else if (args[i] == "--approve-after" && hasValue && number(args[i + 1], 0, 3600, &value)) {
      options.approveAfter = std::chrono::seconds(value);
      ++i;
    } else if (args[i] == "--soak" && hasValue && !args[i + 1].empty() && args[i + 1].size() <= 19 &&
               std::all_of(args[i + 1].begin(), args[i + 1].end(), [](char c) { return c >= '0' && c <= '9'; })) {
      options.soak = true;
      options.soakSeed = std::stoull(args[++i]);
    } else if (!args[i].starts_with("-") && options.dir.empty()) {
      options.dir = args[i];
    } else {
      return usage();
    }
  }
  if (options.dir.empty()) return usage();
  // Blocking precedes Sandbox::start, so every thread it creates inherits the mask.
  const sigset_t signals = stopSignals();
  auto sandbox = qel::sandbox::Sandbox::start(options);
  if (!sandbox) {
    std::fprintf(stderr, "qel-sandbox: %s\n", sandbox.error().text.c_str());
    return 1;
  }
  std::fputs((*sandbox)->banner().c_str(), stdout);
  std::fputs("Serving; stop with Ctrl-C.\n", stdout);
  std::fflush(stdout);
  // After a stop signal, the sandbox is destroyed before "stopped" is printed.
  waitForStop(signals);
  (*sandbox).reset();
  std::fputs("qel-sandbox: stopped\n", stdout);
  return 0;
}

}  // namespace

// No arguments, "--help" or "-h" print usage and exit 2. A first argument of "hook" selects the
// hook mode; anything else is the sandbox.
int main(int argc, char** argv) {
  std::vector<std::string> args(argv + 1, argv + argc);
  if (args.empty() || args[0] == "--help" || args[0] == "-h") return usage();
  if (args[0] == "hook") return runHook({args.begin() + 1, args.end()});
  return runSandbox(args);
}
