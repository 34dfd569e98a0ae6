/*
 * Shows or releases one quarantined message. parseMailQuarantine collects the flags with values
 * into a map keyed by flag word. runMailQuarantine either GETs the status with only the binding,
 * or posts a release with three version numbers and the owner-request flag through
 * mailCommandRequest, without an idempotency key. Both answers go through mailQuarantineResult,
 * which re-encodes the "quarantine" member, decodes it with service::decodeQuarantine, requires
 * the requested message and mailbox, and prints a line rebuilt from the decoded record.
 */
#include "mail/quarantine.h"

#include <set>

#include "common/patterns.h"
#include "http/url.h"
#include "service/quarantine_record.h"
#include "mail/command.h"
#include "json/decode.h"
#include "service/mail_guidance.h"

namespace qel::mail {

namespace {

constexpr const char* kInvalidFlag = "Invalid quarantine flag";
constexpr const char* kInvalidResponse = "Invalid quarantine response";
constexpr const char* kStatusUnavailable = "Quarantine status unavailable";

constexpr const char* kUsage =
    "Use qel mail quarantine-status BOX MESSAGE --binding ID; release also requires --version N --policy-version N "
    "--owner-request";
constexpr const char* kReleaseRequirements =
    "Release requires fresh version, policy version and an explicit --owner-request";

}  // namespace

Result<MailQuarantineRequest> parseMailQuarantine(const std::vector<std::string>& words) {
  // Five words is the least a valid call can have: command, mailbox, message, --binding and its
  // value. words[0] is stored without checking it.
  if (words.size() < 5 || !patterns::safeID(words[1]) || !patterns::safeID(words[2])) return fail(kUsage);
  MailQuarantineRequest request;
  request.command = words[0];
  request.mailbox = words[1];
  request.message = words[2];
  std::set<std::string> seen;
  for (std::size_t i = 3; i < words.size(); ++i) {
    const std::string& word = words[i];
    if (seen.contains(word)) return fail("Duplicate quarantine flag");
    if (word == "--owner-request") {
      request.ownerRequest = true;
    } else if (word == "--binding" || word == "--version" || word == "--policy-version" ||
               word == "--binding-version") {
      if (i + 1 >= words.size() || (words[i + 1].size() >= 2 && words[i + 1].starts_with("--"))) {
        return fail(kInvalidFlag);
      }
      // Values are kept by flag word, for example {"--binding": "b1", "--version": "3"}, and are
      // parsed later by the command that needs them.
      request.values[word] = words[++i];
    } else {
      return fail(kInvalidFlag);
    }
    seen.insert(word);
  }
  auto binding = request.values.find("--binding");
  // The binding is copied out but also stays in the map, so a status call with only --binding has
  // a map of size 1.
  if (binding != request.values.end()) request.binding = binding->second;
  if (!patterns::safeID(request.binding)) return fail("Explicit quarantine binding required");
  return request;
}

Result<std::string> mailQuarantineResult(std::string_view answer, const MailQuarantineRequest& request) {
  auto parsed = json::parse(answer);
  if (!parsed || !(parsed->isObject() || parsed->isNull())) return fail(kInvalidResponse);
  // The record is judged from its own JSON text, as the service sent it.
  std::string raw;
  bool found = false;
  bool decoded = json::decode::object(*parsed,
                                {{"quarantine",
                                  [&](const json::Value& x) {
                                    json::WriteOptions options;
                                    // exactNumbers keeps the record's number text exact for
                                    // decodeQuarantine.
                                    options.exactNumbers = true;
                                    auto text = json::write(x, options);
                                    if (!text) return false;
                                    raw = std::move(*text);
                                    found = true;
                                    return true;
                                  }}},
                                false);
  if (!decoded) return fail(kInvalidResponse);
  // When the member is absent, decodeQuarantine receives an empty view and its own error is
  // returned.
  auto record = service::decodeQuarantine(found ? std::string_view(raw) : std::string_view());
  if (!record) return std::unexpected(record.error());
  // The record must be the message and mailbox that were asked for, whichever command produced it.
  if (record->id != request.message || record->mailboxId != request.mailbox) {
    return fail("Quarantine response identity changed");
  }
  // Printed from the decoded record, not from the service's text.
  auto text = json::decode::compact(json::Value(json::Object{{"quarantine", service::quarantineValue(*record)}}));
  if (!text) return fail(kInvalidResponse);
  return *text + "\n";
}

Status runMailQuarantine(const std::vector<std::string>& words, const Context& ctx) {
  io::Writer& out = ctx.out;
  auto request = parseMailQuarantine(words);
  if (!request) return std::unexpected(request.error());
  auto client = service::mailIdentityClient(ctx.env, request->mailbox);
  if (!client) return std::unexpected(client.error());
  const std::string base = "/api/mail/agent/mailboxes/" + url::pathEscape(request->mailbox) + "/quarantine/" +
                           url::pathEscape(request->message);

  std::string answer;
  if (request->command == "quarantine-status") {
    // Status accepts only --binding: --owner-request or any version flag is refused.
    if (request->ownerRequest || request->values.size() != 1) return fail("Status accepts only --binding");
    auto response = client->request("GET", base + "?bindingId=" + url::queryEscape(request->binding));
    if (!response) {
      return std::unexpected(service::mailGuidance(kStatusUnavailable, client->origin(), request->mailbox));
    }
    // The parsed answer is written back to text so both commands feed the same checker.
    auto text = json::write(*response);
    if (!text) return std::unexpected(service::mailGuidance(kStatusUnavailable, client->origin(), request->mailbox));
    answer = std::move(*text);
  } else {
    std::optional<long long> version, policyVersion, bindingVersion;
    auto number = [&](const char* flag) -> std::optional<long long> {
      auto it = request->values.find(flag);
      if (it == request->values.end()) return std::nullopt;
      // parseDecimal takes an optional sign, so "+3" gives 3, while "0" and negative numbers are
      // refused by the bound below.
      auto n = parseDecimal(it->second);
      if (!n || *n < 1) return std::nullopt;
      return n;
    };
    version = number("--version");
    policyVersion = number("--policy-version");
    bindingVersion = number("--binding-version");
    // A release needs all three versions, each at least 1, and an explicit --owner-request.
    if (!version || !policyVersion || !bindingVersion || !request->ownerRequest) return fail(kReleaseRequirements);
    json::Value body(json::Object{{"bindingId", json::Value(request->binding)},
                                  {"bindingVersion", json::decode::integerValue(*bindingVersion)},
                                  {"policyVersion", json::decode::integerValue(*policyVersion)},
                                  {"version", json::decode::integerValue(*version)}});
    // The empty request key means no Idempotency-Key is sent.
    auto posted = mailCommandRequest(*client, base + "/release", body, "");
    if (!posted) return std::unexpected(posted.error());
    answer = std::move(*posted);
  }

  auto line = mailQuarantineResult(answer, *request);
  if (!line) return std::unexpected(line.error());
  return out.write(*line);
}

}  // namespace qel::mail
