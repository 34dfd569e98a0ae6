// qel-sandbox: a local stand-in for the Qel service, for trying every qel
// workflow on one machine without an account. It serves the service API on a
// loopback port with demo data, writes the files a client needs into one
// directory, and never pretends to be the hosted service: its origin is plain
// HTTP on 127.0.0.1, which qel accepts only for loopback.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <string>

#include "common/error.h"

namespace qel::sandbox {

struct Options {
  std::string dir;        // where the client files go; created owner-only when missing
  int port = 0;           // 0: a free port
  std::string statePath;  // empty: state lives in memory only
  std::string hookUrl = "http://127.0.0.1:18789/hooks/agent";  // written into mail.json
  // How long the owner "takes" to grant a secret request.
  std::chrono::milliseconds approveAfter{4000};
  // How long a paid request or a Corvane check needs before it completes.
  std::chrono::milliseconds workFor{3000};
  bool log = false;       // one line per state change on standard output
  // The service's time in milliseconds since the epoch; empty: the system
  // clock. A test that must see work still running sets its own.
  std::function<long long()> clock;
  // Soak runs (scripts/soak): serves the /soak/ routes, which add mail, set
  // the fault rates and show the whole state, and injects faults into the
  // Mail listener's calls, each choice drawn from a generator seeded here.
  bool soak = false;
  unsigned long long soakSeed = 0;
  // How long a stalled answer is held back: longer than the client's 30
  // seconds per exchange, so that its own limit cuts the exchange.
  std::chrono::milliseconds stallFor{40000};
};

// The client files written into Options::dir, owner-only.
inline constexpr const char* kMachineFile = "machine.json";   // QEL_CONFIG_FILE
inline constexpr const char* kAIFile = "ai.json";             // QEL_AI_CONFIG_FILE
inline constexpr const char* kMailFile = "mail.json";         // qel mail listen --config
inline constexpr const char* kHookTokenFile = "hook-token";   // the token mail.json gives the hook
inline constexpr const char* kInstallLinkFile = "install-link";  // qel agent install --ticket-stdin
inline constexpr const char* kContactLinkFile = "contact-link";  // qel secrets request --contact (external client)
inline constexpr const char* kEnvFile = "env";                // shell assignments of the above

class Sandbox {
 public:
  // Loads or seeds the state, binds the port, writes the client files.
  static Result<std::unique_ptr<Sandbox>> start(const Options& options);
  ~Sandbox();
  Sandbox(const Sandbox&) = delete;
  Sandbox& operator=(const Sandbox&) = delete;

  std::string origin() const;
  // The text printed at start: what this is, its origin and the files.
  std::string banner() const;
  // Writes the state file now (it is also written after every change).
  Status save();

  struct Impl;

 private:
  explicit Sandbox(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

}  // namespace qel::sandbox
