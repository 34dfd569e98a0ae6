#include "listener/record.h"

#include <chrono>

#include "common/paths.h"
#include "crypto/crypto.h"
#include "json/json.h"
#include "listener/decode.h"
#include "privatefs/privatefs.h"

namespace qel::listener {

std::int64_t nowMillis() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
      .count();
}

std::string mailDeliveryDir(const std::string& spoolDir, std::string_view deliveryId) {
  return paths::join(spoolDir, crypto::sha256Hex(deliveryId));
}

std::string mailRecordPath(const std::string& spoolDir, std::string_view deliveryId) {
  return paths::join(mailDeliveryDir(spoolDir, deliveryId), kRecordFileName);
}

Result<MailRecord> readMailRecord(const std::string& path) {
  auto read = privatefs::readProtected(path, kMailRecordLimit);
  if (read.state == privatefs::ReadState::Missing || read.state == privatefs::ReadState::Unsafe)
    return fail("Cannot read protected Mail delivery record");
  const auto invalid = [] { return fail("Invalid Mail delivery record; operator resolution required"); };
  if (read.state != privatefs::ReadState::Ok) return invalid();
  auto parsed = json::parse(read.content);
  if (!parsed || !(parsed->isObject() || parsed->isNull())) return invalid();
  MailRecord r;
  if (parsed->isObject()) {
    using namespace decode;
    const json::Value& v = *parsed;
    const bool ok =
        optional(v, "bindingId", r.bindingId, str) && optional(v, "manualResolution", r.manualResolution, boolean) &&
        optional(v, "wasAdmitted", r.wasAdmitted, boolean) && optional(v, "deliveryId", r.deliveryId, str) &&
        optional(v, "eventId", r.eventId, str) && optional(v, "state", r.state, str) &&
        optional(v, "reason", r.reason, str) && optional(v, "runId", r.runId, str) &&
        optional(v, "leaseToken", r.leaseToken, str) && optional(v, "updatedAt", r.updatedAt, integer) &&
        optional(v, "acked", r.acked, boolean);
    if (!ok) return invalid();
  }
  if (r.deliveryId.empty() || (r.state != "uncertain" && r.state != "admitted")) return invalid();
  return r;
}

std::string encodeMailRecord(const MailRecord& r) {
  std::string out = "{\"bindingId\":";
  json::writeString(out, r.bindingId);
  if (r.manualResolution) out += ",\"manualResolution\":true";
  if (r.wasAdmitted) out += ",\"wasAdmitted\":true";
  out += ",\"deliveryId\":";
  json::writeString(out, r.deliveryId);
  out += ",\"eventId\":";
  json::writeString(out, r.eventId);
  out += ",\"state\":";
  json::writeString(out, r.state);
  out += ",\"reason\":";
  json::writeString(out, r.reason);
  if (!r.runId.empty()) {
    out += ",\"runId\":";
    json::writeString(out, r.runId);
  }
  out += ",\"leaseToken\":";
  json::writeString(out, r.leaseToken);
  out += ",\"updatedAt\":" + std::to_string(r.updatedAt);
  out += r.acked ? ",\"acked\":true}\n" : ",\"acked\":false}\n";
  return out;
}

Status writeMailRecord(const std::string& path, MailRecord& record) {
  record.updatedAt = nowMillis();
  if (!privatefs::atomicPrivate(path, encodeMailRecord(record))) return fail("Cannot persist Mail delivery record");
  return {};
}

}  // namespace qel::listener
