/*
 * Carries out the listener's exchanges and its spool reconciliation. Context::bound cuts a time
 * limit to what is left of the cycle's deadline, and deadlineFetch applies that limit to a copy of
 * a client before one fetch. callHook and report use deadlineFetch for the hook and the service.
 * reconcile walks the spool's delivery directories in name order and hands each record to
 * reportRecord, which sends an "ack" or "uncertain" report and writes the outcome back into the
 * same record file.
 */
#include "listener/listener.h"

#include <algorithm>
#include <memory>
#include <vector>

#include "common/paths.h"
#include "http/url.h"
#include "json/json.h"
#include "json/decode.h"
#include "privatefs/privatefs.h"

namespace qel::listener {
namespace {

// Filled with the HTTP status the service answered, for example "Mail delivery report failed
// (409)".
constexpr const char* kReportFailed = "Mail delivery report failed (%d)";

// Only names of exactly 64 hex digits, in either case, are treated as delivery directories by
// reconcile.
bool hexName(std::string_view name) {
  return name.size() == 64 && std::all_of(name.begin(), name.end(), [](char c) {
           return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
         });
}

// One bounded exchange whose time limit is cut to the context's deadline;
// past it, nothing is sent (a transport failure without a status).
std::expected<http::Response, http::FetchFailure> deadlineFetch(const http::Client& base, const Context& ctx,
                                                               const http::Request& request, std::size_t limit,
                                                               bool readAnyStatus) {
  // Example: a 35 s client timeout with 12 s left on the deadline gives a 12 s timeout; with no
  // time left the request is never sent.
  const auto timeout = ctx.bound(base.options().timeout);
  if (timeout <= std::chrono::milliseconds::zero()) return std::unexpected(http::FetchFailure{});
  // The timeout is set on a copy, so the shared base client keeps its own limit.
  http::Client client = base;
  client.setTimeout(timeout);
  // The predicate is judged on the response head: with readAnyStatus false, only status 200 passes
  // it.
  return client.fetch(request, limit,
                      [&](const http::ResponseHead& head) { return readAnyStatus || head.status == 200; });
}

}  // namespace

// Example: a limit of 35000 ms with 12000 ms left gives 12000; a deadline already passed gives 0;
// no deadline gives the limit unchanged.
std::chrono::milliseconds Context::bound(std::chrono::milliseconds limit) const {
  if (!deadline) return limit;
  const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(*deadline - std::chrono::steady_clock::now());
  if (left <= std::chrono::milliseconds::zero()) return std::chrono::milliseconds::zero();
  return std::min(limit, left);
}

// The status is both in the message text and in the error's code, and the mailReport kind is what
// isMailReportError tests.
Error mailReportError(int status) { return Error(format(kReportFailed, status), status, ErrorKind::mailReport); }

bool isMailReportError(const Error& error) {
  return error.kind == ErrorKind::mailReport;
}

// The configuration is checked before the hook client is built: a proxy-free client with the 35 s
// hook timeout.
Result<MailListener> newMailListener(const service::Client& core, const MailConfig& config) {
  if (auto valid = validateMailConfig(config); !valid) return std::unexpected(valid.error());
  http::Options options;
  options.timeout = kHookTimeout;
  options.noProxy = true;
  return MailListener{config, core, http::Client(options)};
}

Result<MailListener::HookAnswer> MailListener::callHook(const Context& ctx, const http::Request& request) const {
  auto answer = deadlineFetch(hook, ctx, request, kHookResponseLimit, true);
  // complete is true only here, where the whole body arrived within the bound.
  if (answer) return HookAnswer{answer->head.status, std::move(answer->body), true};
  // A response head has arrived: the hook answered, even if its body could
  // not be read within the bound. That is no lost response.
  if (answer.error().answered()) return HookAnswer{answer.error().status, {}, false};
  // A redirect gets its own message; every other failure before a head is a connection failure.
  if (answer.error().kind == http::Failure::Redirect) return fail("Mail hook redirect refused");
  return fail("Mail hook connection failed");
}

Status MailListener::report(const Context& ctx, std::string_view name, std::string_view deliveryId,
                            std::string_view leaseToken) const {
  // The report body carries only the lease token; the delivery and the kind of report are in the
  // path.
  json::Value body = json::Object{{"leaseToken", json::Value(leaseToken)}};
  auto encoded = json::write(body);
  if (!encoded) return fail("Cannot prepare Mail delivery report");
  http::Request request = core.newRequest(
      "POST", "/api/mail/agent/deliveries/" + url::pathEscape(deliveryId) + "/" + std::string(name), "application/json");
  request.body = std::move(*encoded);
  auto answer = deadlineFetch(core.transport(), ctx, request, kReportResponseLimit, false);
  // Without a response head the service never answered, so no status is known.
  if (!answer && !answer.error().answered()) return fail("Mail delivery report connection failed");
  const long status = answer ? answer->head.status : answer.error().status;
  // Any status other than 200, including 409, becomes a mailReportError carrying that status.
  if (status != 200) return std::unexpected(mailReportError(static_cast<int>(status)));
  const auto invalid = [] { return fail("Invalid Mail delivery report response"); };
  // A 200 whose body could not be read in full cannot be confirmed, so it counts as invalid.
  if (!answer) return invalid();
  auto parsed = json::parse(answer->body);
  if (!parsed || !parsed->isObject()) return invalid();
  bool ok = false;
  // The answer must be an object whose "ok" decodes as true.
  if (!json::decode::object(*parsed, {json::decode::field("ok", ok)}, false) || !ok) return invalid();
  return {};
}

Status MailListener::reportRecord(const Context& ctx, const std::string& path, MailRecord record) const {
  // Records already acknowledged, or waiting for an operator, are never reported again.
  if (record.acked || record.manualResolution) return {};
  // Records of other bindings stay as they are.
  if (record.bindingId != config.bindingId) return {};
  // An admitted record is acknowledged; any other state is reported as uncertain.
  const std::string_view name = record.state == "admitted" ? "ack" : "uncertain";
  auto sent = report(ctx, name, record.deliveryId, record.leaseToken);
  if (!sent) {
    // Only a 409 report answer changes the record; every other failure returns with the record
    // file untouched, so the next cycle tries again.
    if (!isMailReportError(sent.error()) || sent.error().code != 409) return sent;
    // The service refuses this lease: the record waits for an operator and is
    // never reported again.
    record.wasAdmitted = record.wasAdmitted || record.state == "admitted";
    record.state = "uncertain";
    record.reason = "lease_report_conflict";
    record.manualResolution = true;
    return writeMailRecord(path, record);
  }
  // Marked acked only after the service confirmed the report.
  record.acked = true;
  return writeMailRecord(path, record);
}

Status MailListener::reconcile(const Context& ctx) const {
  auto names = privatefs::listDirectory(config.spoolDir);
  if (!names) return fail("Cannot inspect Mail spool");
  // Sorting gives a fixed order, so records are reported in the same sequence on every cycle.
  std::sort(names->begin(), names->end());
  for (const std::string& name : *names) {
    if (name == kLockFileName || !hexName(name)) continue;
    const std::string dir = paths::join(config.spoolDir, name);
    auto st = privatefs::statNoFollow(dir);
    // One unsafe entry stops the whole reconciliation, and with it the poll that called it.
    if (!st || !st->directory() || !privatefs::verifyPrivate(dir)) return fail("Unsafe Mail delivery directory");
    const std::string path = paths::join(dir, kRecordFileName);
    auto record = readMailRecord(path);
    if (!record) return std::unexpected(record.error());
    // The first failure stops the walk; records later in the order wait for the next cycle.
    if (auto reported = reportRecord(ctx, path, std::move(*record)); !reported) return reported;
  }
  return {};
}

}  // namespace qel::listener
