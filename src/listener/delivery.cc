#include "listener/delivery.h"

#include "listener/decode.h"

namespace qel::listener {
namespace {

// The member's value written back as compact JSON text.
bool raw(const json::Value& v, std::optional<std::string>& out) {
  auto text = json::write(v);
  if (!text) return false;
  out = std::move(*text);
  return true;
}

template <class T, class Decoder>
std::optional<std::vector<T>> decodeList(const json::Value& response, std::string_view key, Decoder decoder) {
  std::vector<T> list;
  if (response.isNull()) return list;
  if (!response.isObject()) return std::nullopt;
  const json::Value* items = decode::field(response, key);
  if (items == nullptr || items->isNull()) return list;
  if (!items->isArray()) return std::nullopt;
  for (const json::Value& item : items->asArray()) {
    T record;
    if (!decoder(item, record)) return std::nullopt;
    list.push_back(std::move(record));
  }
  return list;
}

}  // namespace

bool decodeBinding(const json::Value& v, MailBinding& b) {
  if (v.isNull()) return true;
  if (!v.isObject()) return false;
  using namespace decode;
  return optional(v, "id", b.id, str) && optional(v, "version", b.version, integer) &&
         optional(v, "status", b.status, str) && optional(v, "serverId", b.serverId, str) &&
         optional(v, "agentId", b.agentId, str) && optional(v, "contextMode", b.contextMode, str) &&
         optional(v, "sessionKey", b.sessionKey, str) && optional(v, "replyMode", b.replyMode, str);
}

bool decodeDelivery(const json::Value& v, MailDelivery& d) {
  if (v.isNull()) return true;
  if (!v.isObject()) return false;
  using namespace decode;
  if (const json::Value* q = field(v, "quarantine"); q != nullptr && !raw(*q, d.quarantine)) return false;
  if (const json::Value* m = field(v, "message"); m != nullptr && !raw(*m, d.message)) return false;
  if (const json::Value* b = field(v, "binding"); b != nullptr && !decodeBinding(*b, d.binding)) return false;
  return optional(v, "eventType", d.eventType, str) && optional(v, "deliveryId", d.deliveryId, str) &&
         optional(v, "eventId", d.eventId, str) && optional(v, "leaseToken", d.leaseToken, str) &&
         optional(v, "expiresAt", d.expiresAt, integer) && optional(v, "mailboxId", d.mailboxId, str);
}

std::optional<AcceptedMessage> decodeMessage(const std::optional<std::string>& text) {
  if (!text) return std::nullopt;
  auto parsed = json::parse(*text);
  if (!parsed) return std::nullopt;
  AcceptedMessage m;
  if (parsed->isNull()) return m;
  if (!parsed->isObject()) return std::nullopt;
  using namespace decode;
  if (!optional(*parsed, "id", m.id, str) || !optional(*parsed, "mailboxId", m.mailboxId, str)) return std::nullopt;
  if (const json::Value* source = field(*parsed, "source"); source != nullptr && !source->isNull()) {
    if (!source->isObject() || !optional(*source, "connectorId", m.connectorId, str)) return std::nullopt;
  }
  return m;
}

std::optional<std::vector<MailDelivery>> decodeDeliveries(const json::Value& response) {
  return decodeList<MailDelivery>(response, "deliveries", decodeDelivery);
}

std::optional<std::vector<MailBinding>> decodeBindings(const json::Value& response) {
  return decodeList<MailBinding>(response, "bindings", decodeBinding);
}

}  // namespace qel::listener
