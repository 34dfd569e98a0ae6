#include "mail/status.h"

#include <set>

#include "common/patterns.h"
#include "json/decode.h"
#include "service/mail_guidance.h"
#include "mail/media_type.h"

namespace qel::mail {

namespace {

constexpr const char* kInvalidRegistry = "Invalid Mail binding registry";

bool decodeBinding(const json::Value& v, MailStatusBinding& b) {
  return json::decode::object(
      v,
      {
          {"id", [&](const json::Value& x) { return json::decode::string(x, b.id); }},
          {"mailboxId", [&](const json::Value& x) { return json::decode::string(x, b.mailboxId); }},
          {"serverId", [&](const json::Value& x) { return json::decode::string(x, b.serverId); }},
          {"agentId", [&](const json::Value& x) { return json::decode::string(x, b.agentId); }},
          {"contextMode", [&](const json::Value& x) { return json::decode::string(x, b.contextMode); }},
          {"replyMode", [&](const json::Value& x) { return json::decode::string(x, b.replyMode); }},
          {"originateMode", [&](const json::Value& x) { return json::decode::string(x, b.originateMode); }},
          {"version", [&](const json::Value& x) { return json::decode::integer(x, b.version); }},
          {"status", [&](const json::Value& x) { return json::decode::string(x, b.status); }},
          {"setupUrl", [&](const json::Value& x) { return json::decode::string(x, b.setupUrl); }},
      },
      false);
}

}  // namespace

Result<std::vector<MailStatusBinding>> mailStatusRegistry(std::string_view body, std::string_view origin) {
  auto invalid = [&] { return std::unexpected(service::mailGuidance(kInvalidRegistry, origin, "")); };
  auto parsed = json::parse(body);
  if (!parsed || !(parsed->isObject() || parsed->isNull())) return invalid();

  std::optional<std::vector<MailStatusBinding>> bindings;
  bool decoded = json::decode::object(
      *parsed,
      {{"bindings",
        [&](const json::Value& x) {
          if (x.isNull()) {
            bindings.reset();
            return true;
          }
          if (!x.isArray()) return false;
          std::vector<MailStatusBinding> list;
          for (const json::Value& element : x.asArray()) {
            MailStatusBinding b;
            if (!decodeBinding(element, b)) return false;
            list.push_back(std::move(b));
          }
          bindings = std::move(list);
          return true;
        }}},
      false);
  if (!decoded || !bindings) return invalid();

  std::set<std::string> ids;
  const MailStatusBinding* previous = nullptr;
  for (MailStatusBinding& b : *bindings) {
    if (b.originateMode.empty()) b.originateMode = "disabled";
    if (b.originateMode != "disabled" && b.originateMode != "manual" && b.originateMode != "automatic") {
      return std::unexpected(service::mailGuidance("Invalid Mail new-message permission", origin, ""));
    }
    bool ok = patterns::safeID(b.id) && patterns::safeID(b.mailboxId) && patterns::safeID(b.serverId) &&
              patterns::safeID(b.agentId) && b.version >= 1 && b.status == "active" &&
              (b.contextMode == "mail" || b.contextMode == "existing") &&
              (b.replyMode == "manual" || b.replyMode == "automatic") && !ids.contains(b.id) &&
              (previous == nullptr || previous->serverId == b.serverId);
    if (!ok) return invalid();
    ids.insert(b.id);
    b.setupUrl = service::mailSetupURL(origin, b.mailboxId);
    previous = &b;
  }
  return std::move(*bindings);
}

json::Value mailStatusValue(const std::vector<MailStatusBinding>& bindings, std::string_view origin) {
  json::Array list;
  for (const MailStatusBinding& b : bindings) {
    list.emplace_back(json::Object{
        {"id", json::Value(b.id)},
        {"mailboxId", json::Value(b.mailboxId)},
        {"serverId", json::Value(b.serverId)},
        {"agentId", json::Value(b.agentId)},
        {"contextMode", json::Value(b.contextMode)},
        {"replyMode", json::Value(b.replyMode)},
        {"originateMode", json::Value(b.originateMode)},
        {"version", json::decode::integerValue(b.version)},
        {"status", json::Value(b.status)},
        {"setupUrl", json::Value(b.setupUrl)},
    });
  }
  bool connected = !list.empty();
  return json::Value(json::Object{
      {"bindings", json::Value(std::move(list))},
      {"connected", json::Value(connected)},
      {"listenerStatus", json::Value("check_mailbox_settings")},
      {"setupUrl", json::Value(service::mailSetupURL(origin, ""))},
  });
}

Status runMailStatus(const std::vector<std::string>& words, const Context& ctx) {
  io::Writer& out = ctx.out;
  if (words.size() > 1) return fail("Use qel mail status or qel mail bindings without arguments");
  auto client = service::mailIdentityClient(ctx.env, "");
  if (!client) return std::unexpected(client.error());
  const std::string origin = client->origin();

  http::Request request = client->newRequest("GET", "/api/mail/agent/bindings");
  auto response = client->transport().fetch(request, kStatusResponseLimit, [](const http::ResponseHead& head) {
    return head.status == 200 && mediaTypeIs(head.header("Content-Type"), "application/json");
  });
  if (!response && !response.error().answered()) {
    return std::unexpected(service::mailGuidance("Mail connection check failed. No email was claimed or sent", origin, ""));
  }
  const long status = response ? response->head.status : response.error().status;
  if (status != 200) return std::unexpected(service::mailStatusError(status, origin, ""));
  if (!response || !response->bodyRead) {
    return std::unexpected(service::mailGuidance("Invalid Mail connection response", origin, ""));
  }

  auto bindings = mailStatusRegistry(response->body, origin);
  if (!bindings) return std::unexpected(bindings.error());
  auto text = json::decode::compact(mailStatusValue(*bindings, origin));
  if (!text) return std::unexpected(service::mailGuidance(kInvalidRegistry, origin, ""));
  return out.write(*text + "\n");
}

}  // namespace qel::mail
