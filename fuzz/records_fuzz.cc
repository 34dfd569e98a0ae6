// Listener records. The first byte picks the decoder, the rest is its input:
//   r  a delivery record file (record.json): decode, write, decode again;
//   q  a quarantine record: decode, write, decode again;
//   d  a lease answer of the service: deliveries, their bindings, messages
//      and quarantine data.
// What is written must decode to the same record and be written the same.
#include "check.h"
#include "json/json.h"
#include "listener/delivery.h"
#include "listener/record.h"
#include "service/quarantine_record.h"

using namespace qel;

namespace {

void deliveryRecord(std::string_view input) {
  auto record = listener::readMailRecord(fuzz::scratchFile(input));
  if (!record) return;
  const std::string written = listener::encodeMailRecord(*record);
  auto again = listener::readMailRecord(fuzz::scratchFile(written));
  fuzz::require(again.has_value(), "a written delivery record reads back");
  fuzz::require(listener::encodeMailRecord(*again) == written, "a delivery record survives a round trip");
}

std::string quarantineText(const service::MailQuarantine& q) {
  auto text = json::write(service::quarantineValue(q));
  fuzz::require(text.has_value(), "a quarantine record can be written");
  return *text;
}

void quarantine(std::string_view input) {
  auto record = service::decodeQuarantine(input);
  if (!record) return;
  const std::string written = quarantineText(*record);
  auto again = service::decodeQuarantine(written);
  fuzz::require(again.has_value(), "a written quarantine record decodes");
  fuzz::require(quarantineText(*again) == written, "a quarantine record survives a round trip");
}

// The binding as the service would send it; the version keeps its digits.
json::Value bindingValue(const listener::MailBinding& b) {
  return json::Object{
      {"id", b.id},
      {"version", json::Number{static_cast<double>(b.version), std::to_string(b.version)}},
      {"status", b.status},
      {"serverId", b.serverId},
      {"agentId", b.agentId},
      {"contextMode", b.contextMode},
      {"sessionKey", b.sessionKey},
      {"replyMode", b.replyMode},
  };
}

void leaseAnswer(std::string_view input) {
  auto answer = json::parse(input);
  if (!answer) return;
  if (auto bindings = listener::decodeBindings(*answer)) {
    for (const auto& b : *bindings) {
      auto text = json::write(bindingValue(b), {.exactNumbers = true});
      fuzz::require(text.has_value(), "a binding can be written");
      auto value = json::parse(*text);
      listener::MailBinding again;
      fuzz::require(value && listener::decodeBinding(*value, again) && again == b, "a binding survives a round trip");
    }
  }
  auto deliveries = listener::decodeDeliveries(*answer);
  if (!deliveries) return;
  for (const auto& d : *deliveries) {
    (void)listener::decodeMessage(d.message);
    if (d.quarantine) quarantine(*d.quarantine);
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const std::string_view input = fuzz::bytes(data + 1, size - 1);
  switch (data[0]) {
    case 'r': deliveryRecord(input); break;
    case 'q': quarantine(input); break;
    case 'd': leaseAnswer(input); break;
    default: break;
  }
  return 0;
}
