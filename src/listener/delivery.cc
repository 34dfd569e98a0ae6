/*
 * Turns the service's JSON answers into listener records. decodeDeliveries and decodeBindings both
 * go through decodeList, which reads one named member of the response and decodes each element
 * with decodeDelivery or decodeBinding. decodeDelivery decodes its "binding" member with
 * decodeBinding and keeps "quarantine" and "message" as compact JSON text. decodeMessage later
 * parses that message text again to read only the id, mailbox and source connector.
 */
#include "listener/delivery.h"

#include "json/decode.h"

namespace qel::listener {
namespace {

using json::decode::field;

// A member kept as the compact JSON text of its value.
json::decode::Field rawField(std::string_view name, std::optional<std::string>& out) {
  // The value is written back out with json::write; if it cannot be written, decoding this member
  // fails.
  return {name, [&out](const json::Value& v) {
            auto text = json::write(v);
            if (!text) return false;
            out = std::move(*text);
            return true;
          }};
}

// The list under `key` of the service's answer; a null answer, or a missing or
// null list, is an empty one.
template <class T, class Decoder>
std::optional<std::vector<T>> decodeList(const json::Value& response, std::string_view key, Decoder decoder) {
  // Stays empty when the member is absent or null, so such an answer yields an empty list, not
  // nullopt.
  std::vector<T> list;
  if (!json::decode::object(
          response, {{key, [&](const json::Value& v) { return json::decode::list(v, list, decoder); }}}, false))
    return std::nullopt;
  return list;
}

}  // namespace

bool decodeBinding(const json::Value& v, MailBinding& b) {
  return json::decode::object(v,
                              {field("id", b.id), field("version", b.version), field("status", b.status),
                               field("serverId", b.serverId), field("agentId", b.agentId),
                               field("contextMode", b.contextMode), field("sessionKey", b.sessionKey),
                               field("replyMode", b.replyMode)},
                              false);
}

bool decodeDelivery(const json::Value& v, MailDelivery& d) {
  return json::decode::object(
      v,
      {rawField("quarantine", d.quarantine), rawField("message", d.message),
       {"binding", [&](const json::Value& b) { return decodeBinding(b, d.binding); }},
       field("eventType", d.eventType), field("deliveryId", d.deliveryId), field("eventId", d.eventId),
       field("leaseToken", d.leaseToken), field("expiresAt", d.expiresAt), field("mailboxId", d.mailboxId)},
      false);
}

// Absent text, text that does not parse, or an object with wrongly typed members all give nullopt.
std::optional<AcceptedMessage> decodeMessage(const std::optional<std::string>& text) {
  if (!text) return std::nullopt;
  auto parsed = json::parse(*text);
  if (!parsed) return std::nullopt;
  AcceptedMessage m;
  const bool ok = json::decode::object(
      *parsed,
      {field("id", m.id), field("mailboxId", m.mailboxId),
       {"source",
        [&](const json::Value& source) {
          // Only source.connectorId is read; other members of the source object are ignored.
          return json::decode::object(source, {field("connectorId", m.connectorId)}, false);
        }}},
      false);
  if (!ok) return std::nullopt;
  return m;
}

std::optional<std::vector<MailDelivery>> decodeDeliveries(const json::Value& response) {
  return decodeList<MailDelivery>(response, "deliveries", decodeDelivery);
}

std::optional<std::vector<MailBinding>> decodeBindings(const json::Value& response) {
  return decodeList<MailBinding>(response, "bindings", decodeBinding);
}

}  // namespace qel::listener
