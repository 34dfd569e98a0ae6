/*
 * Persists and reloads the listener's per-delivery records, each as one line of JSON in a private
 * file under a spool directory named by a digest of the delivery ID. mailDeliveryDir and
 * mailRecordPath derive the locations; writeMailRecord stamps the time and writes the text from
 * encodeMailRecord atomically; readMailRecord reads it back within a size limit and refuses
 * anything that does not decode into a record with a delivery ID and a known state.
 */
#include "listener/record.h"

#include <chrono>

#include "common/paths.h"
#include "crypto/crypto.h"
#include "json/json.h"
#include "json/decode.h"
#include "privatefs/availability.h"
#include "privatefs/privatefs.h"

namespace qel::listener {

std::int64_t nowMillis() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
      .count();
}

std::string mailDeliveryDir(const std::string& spoolDir, std::string_view deliveryId) {
  // Hashing gives every delivery ID, whatever its length or characters, one fixed-length directory
  // name that cannot contain a separator.
  return paths::join(spoolDir, crypto::sha256Hex(deliveryId));
}

std::string mailRecordPath(const std::string& spoolDir, std::string_view deliveryId) {
  return paths::join(mailDeliveryDir(spoolDir, deliveryId), kRecordFileName);
}

Result<MailRecord> readMailRecord(const std::string& path) {
  auto read = privatefs::readProtected(path, kMailRecordLimit);
  // For an Unsafe read, an unavailable access check is reported as its own error, ahead of the
  // generic read failure.
  if (read.state == privatefs::ReadState::Unsafe) {
    if (auto checks = privatefs::accessChecksAvailable(); !checks) return std::unexpected(checks.error());
  }
  // A missing file and an unsafe one give the same message, so callers cannot tell them apart by
  // text.
  if (read.state == privatefs::ReadState::Missing || read.state == privatefs::ReadState::Unsafe)
    return fail("Cannot read protected Mail delivery record");
  const auto invalid = [] { return fail("Invalid Mail delivery record; operator resolution required"); };
  // Any other non-Ok read state counts as a damaged record that needs an operator.
  if (read.state != privatefs::ReadState::Ok) return invalid();
  auto parsed = json::parse(read.content);
  if (!parsed) return invalid();
  MailRecord r;
  using json::decode::field;
  const bool ok = json::decode::object(
      *parsed,
      {field("bindingId", r.bindingId), field("manualResolution", r.manualResolution),
       field("wasAdmitted", r.wasAdmitted), field("deliveryId", r.deliveryId), field("eventId", r.eventId),
       field("state", r.state), field("reason", r.reason), field("runId", r.runId),
       field("leaseToken", r.leaseToken), field("updatedAt", r.updatedAt), field("acked", r.acked)},
      false);
  if (!ok) return invalid();
  // Only the two known states pass; an empty deliveryId is refused even when the JSON is otherwise
  // well formed.
  if (r.deliveryId.empty() || (r.state != "uncertain" && r.state != "admitted")) return invalid();
  return r;
}

std::string encodeMailRecord(const MailRecord& r) {
  // Members in the record's declared order; the optional ones only when set.
  json::Object members;
  members.emplace_back("bindingId", json::Value(r.bindingId));
  // False flags and an empty runId are left out of the output.
  if (r.manualResolution) members.emplace_back("manualResolution", json::Value(true));
  if (r.wasAdmitted) members.emplace_back("wasAdmitted", json::Value(true));
  members.emplace_back("deliveryId", json::Value(r.deliveryId));
  members.emplace_back("eventId", json::Value(r.eventId));
  members.emplace_back("state", json::Value(r.state));
  members.emplace_back("reason", json::Value(r.reason));
  if (!r.runId.empty()) members.emplace_back("runId", json::Value(r.runId));
  members.emplace_back("leaseToken", json::Value(r.leaseToken));
  members.emplace_back("updatedAt", json::decode::integerValue(r.updatedAt));
  members.emplace_back("acked", json::Value(r.acked));
  // Strings and exact integers always encode.
  return json::decode::compact(json::Value(std::move(members))).value_or("") + "\n";
}

Status writeMailRecord(const std::string& path, MailRecord& record) {
  // The caller's record keeps the new timestamp whether or not the write succeeds.
  record.updatedAt = nowMillis();
  if (!privatefs::atomicPrivate(path, encodeMailRecord(record))) return fail("Cannot persist Mail delivery record");
  return {};
}

}  // namespace qel::listener
