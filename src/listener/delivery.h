// The records the service sends to the listener: leased deliveries, the
// binding they were routed under, and the few fields of an accepted message
// that the listener reads. All decoded leniently: unknown members ignored,
// names matched ignoring ASCII case, a wrong JSON type a decoding failure.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "common/error.h"
#include "json/json.h"

namespace qel::listener {

struct MailBinding {
  std::string id;
  std::int64_t version = 0;
  std::string status;
  std::string serverId;
  std::string agentId;
  std::string contextMode;
  std::string sessionKey;
  std::string replyMode;
  bool operator==(const MailBinding&) const = default;
};

struct MailDelivery {
  std::string eventType;
  // Compact JSON text of the member as decoded from the service's response
  // (keys sorted); absent when the member was absent. A JSON null is present.
  std::optional<std::string> quarantine;
  std::string deliveryId;
  std::string eventId;
  std::string leaseToken;
  std::int64_t expiresAt = 0;
  std::string mailboxId;
  MailBinding binding;
  std::optional<std::string> message;
};

// The fields of an accepted message that the listener reads.
struct AcceptedMessage {
  std::string id;
  std::string mailboxId;
  std::string connectorId;  // source.connectorId
};

// Lenient decoders; false for a value of the wrong shape.
bool decodeBinding(const json::Value& v, MailBinding& out);
bool decodeDelivery(const json::Value& v, MailDelivery& out);
// Decodes the message text; nullopt when it does not decode as such an object
// (null decodes to empty fields).
std::optional<AcceptedMessage> decodeMessage(const std::optional<std::string>& text);

// The list under `key` of a response object ("deliveries" or "bindings");
// absent or null gives an empty list. nullopt when it does not decode.
std::optional<std::vector<MailDelivery>> decodeDeliveries(const json::Value& response);
std::optional<std::vector<MailBinding>> decodeBindings(const json::Value& response);

}  // namespace qel::listener
