// The Mail listener: leases accepted deliveries for one binding and hands
// each one at most once to OpenClaw's loopback hook, keeping a durable record
// per delivery in the spool and reporting every outcome to the service.
//
// One listener is driven by one thread at a time, the holder of the spool's
// "listener.lock" (qel mail listen, or the host agent around a single poll).
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <string_view>

#include "common/clock.h"
#include "common/error.h"
#include "http/http.h"
#include "listener/config.h"
#include "listener/delivery.h"
#include "listener/record.h"
#include "service/client.h"

namespace qel::listener {

inline constexpr std::chrono::milliseconds kHookTimeout{35000};
// A lease must outlast a whole hook exchange by a second.
inline constexpr std::int64_t kLeaseMarginMillis = 36000;
inline constexpr std::size_t kHookPayloadLimit = 262144;
inline constexpr std::size_t kHookResponseLimit = 65536;
inline constexpr std::size_t kReportResponseLimit = 65536;
inline constexpr std::size_t kMaxDeliveries = 100;
inline constexpr std::size_t kMessageLimit = 131072;
inline constexpr std::size_t kQuarantineLimit = 16384;

// The deadline a cycle runs under. The hook call and the reports never run
// past it; requests through the core client's generic request operation are
// bounded by that client's own limit.
struct Context {
  std::optional<std::chrono::steady_clock::time_point> deadline;

  static Context withTimeout(std::chrono::milliseconds d) { return Context{std::chrono::steady_clock::now() + d}; }
  // The smaller of `limit` and the time left; zero once the deadline passed.
  std::chrono::milliseconds bound(std::chrono::milliseconds limit) const;
};

// The error of a report the service answered with a status other than 200:
// "Mail delivery report failed (%d)", carrying the status.
Error mailReportError(int status);
bool isMailReportError(const Error& error);

struct MailListener {
  MailConfig config;
  service::Client core;  // every service call: deliveries, bindings, reports
  http::Client hook;     // proxy-free, 35 s per exchange, redirects refused
  Clock* clock = &systemClock();  // what the lease margin is judged on

  // One cycle: spool check, reconciliation, fetch, processing in order.
  Status poll(const Context& ctx);
  // One delivery through every check to a recorded and reported outcome.
  Status process(const Context& ctx, const MailDelivery& delivery);
  // Its steps.
  Result<std::string> session(const MailDelivery& delivery) const;
  Result<std::string> prompt(const MailDelivery& delivery) const;
  Result<std::string> trustedMailCommands(const MailDelivery& delivery) const;
  Result<std::string> quarantinePrompt(const MailDelivery& delivery) const;
  // A delivery whose directory exists: its record is reported if still due.
  Status resumeRecorded(const Context& ctx, const MailDelivery& delivery, const std::string& dir,
                        const std::string& path) const;
  // Why the delivery's binding can no longer be trusted (the record's
  // reason), or nullopt when it is still active and unchanged.
  std::optional<std::string> bindingChange(const MailDelivery& delivery) const;

  // Sends one report ("ack" or "uncertain") with the lease token.
  Status report(const Context& ctx, std::string_view name, std::string_view deliveryId,
                std::string_view leaseToken) const;
  // Reports a record that is still due and stores the outcome.
  Status reportRecord(const Context& ctx, const std::string& path, MailRecord record) const;
  // Reads every delivery record of the spool and reports those still due.
  Status reconcile(const Context& ctx) const;

  // One hook exchange. The body is sent at most once. Fails with "Mail hook
  // redirect refused" for a redirect and "Mail hook connection failed" for
  // any other failure before a response head arrived.
  struct HookAnswer {
    long status = 0;
    std::string body;
    bool complete = false;  // the body was read in full within the bound
  };
  Result<HookAnswer> callHook(const Context& ctx, const http::Request& request) const;
};

// Validates the configuration again (so that one built in memory is judged
// too) and builds the listener with its own hook client.
Result<MailListener> newMailListener(const service::Client& core, const MailConfig& config);

}  // namespace qel::listener
