/*
 * Decodes, checks and re-encodes the content-free quarantine record. decodeQuarantine parses the
 * bytes and hands the value to decodeRecord, which fills a MailQuarantine through one field
 * decoder per known key, nested objects included. decodeQuarantine then applies the value rules in
 * a fixed order, so the first rule that fails decides which error is returned. quarantineValue
 * builds the reverse: a JSON object with the members in declared order, where an absent optional
 * is written as null.
 */
#include "service/quarantine_record.h"

#include "common/patterns.h"
#include "json/decode.h"

namespace qel::service {

namespace {

// Fields are written into q as they are met, so q may be partly filled when this returns false;
// decodeQuarantine then discards it.
bool decodeRecord(const json::Value& v, MailQuarantine& q) {
  // A record must be an object; null would decode to an empty record, which
  // the rules below refuse anyway.
  if (!v.isObject() && !v.isNull()) return false;
  // Each entry pairs a key with a lambda that captures q by reference. The vector lives only for
  // this call, so no capture outlives q.
  std::vector<json::decode::Field> fields = {
      {"bindingVersion", [&](const json::Value& x) { return json::decode::integer(x, q.bindingVersion); }},
      {"id", [&](const json::Value& x) { return json::decode::string(x, q.id); }},
      {"mailboxId", [&](const json::Value& x) { return json::decode::string(x, q.mailboxId); }},
      {"version", [&](const json::Value& x) { return json::decode::integer(x, q.version); }},
      {"folder", [&](const json::Value& x) { return json::decode::string(x, q.folder); }},
      {"notificationKind", [&](const json::Value& x) { return json::decode::string(x, q.notificationKind); }},
      {"reasons", [&](const json::Value& x) { return json::decode::stringList(x, q.reasons); }},
      {"attachmentScan",
       [&](const json::Value& x) {
         // attachmentScan has a single known key, status; its decoded value is kept but never
         // judged by the rules below.
         return json::decode::object(
             x, {{"status", [&](const json::Value& y) { return json::decode::string(y, q.attachmentScan.status); }}}, true);
       }},
      {"classification",
       [&](const json::Value& x) {
         // decision goes through optionalString, so null or an absent key leave it nullopt, while
         // status must be a string.
         return json::decode::object(
             x,
             {{"status", [&](const json::Value& y) { return json::decode::string(y, q.classification.status); }},
              {"decision",
               [&](const json::Value& y) { return json::decode::optionalString(y, q.classification.decision); }}},
             true);
       }},
      {"canRelease", [&](const json::Value& x) { return json::decode::boolean(x, q.canRelease); }},
      {"policyVersion", [&](const json::Value& x) { return json::decode::integer(x, q.policyVersion); }},
  };
  return json::decode::object(v, fields, true);
}

}  // namespace

Result<MailQuarantine> decodeQuarantine(std::string_view bytes) {
  auto parsed = json::parse(bytes);
  if (!parsed) return fail(kInvalidQuarantine);
  MailQuarantine q;
  if (!decodeRecord(*parsed, q)) return fail(kInvalidQuarantine);
  // The identifiers are checked here, after decoding, because an absent key leaves its field empty
  // instead of failing the decode.
  if (!patterns::safeID(q.id) || !patterns::safeID(q.mailboxId)) return fail(kInvalidQuarantine);
  // An absent version stays 0 and is refused here. For example, 0 or -3 fails and 1 passes; each
  // of the three versions is checked on its own.
  if (q.version < 1 || q.policyVersion < 1 || q.bindingVersion < 1) return fail(kInvalidQuarantine);
  // For example, 33 reasons fail with the generic error before any single code is examined, so an
  // oversized list never reports the reason-code error.
  if (q.reasons && q.reasons->size() > kMaxQuarantineReasons) return fail(kInvalidQuarantine);
  if (q.notificationKind != "quarantined" && q.notificationKind != "verification_delayed") {
    return fail(kInvalidQuarantine);
  }
  if (q.folder != "incoming" && q.folder != "quarantine" && q.folder != "deleted") return fail(kInvalidQuarantine);
  // Reason codes are checked last, and only they produce kInvalidQuarantineReason. A record with a
  // bad folder and a bad reason therefore reports the generic message.
  if (q.reasons) {
    for (const std::string& reason : *q.reasons) {
      if (!patterns::requestKey(reason)) return fail(kInvalidQuarantineReason);
    }
  }
  return q;
}

json::Value quarantineValue(const MailQuarantine& q) {
  // Starting from null means an absent list is written as JSON null, not as an empty array, which
  // keeps it apart from a present empty list.
  json::Value reasons = nullptr;
  if (q.reasons) {
    json::Array list;
    for (const std::string& r : *q.reasons) list.emplace_back(r);
    reasons = json::Value(std::move(list));
  }
  json::Value decision = nullptr;
  if (q.classification.decision) decision = json::Value(*q.classification.decision);
  // The member order here gives the printed order, so it has to follow the struct's declaration.
  return json::Value(json::Object{
      {"bindingVersion", json::decode::integerValue(q.bindingVersion)},
      {"id", json::Value(q.id)},
      {"mailboxId", json::Value(q.mailboxId)},
      {"version", json::decode::integerValue(q.version)},
      {"folder", json::Value(q.folder)},
      {"notificationKind", json::Value(q.notificationKind)},
      {"reasons", std::move(reasons)},
      {"attachmentScan", json::Value(json::Object{{"status", json::Value(q.attachmentScan.status)}})},
      {"classification", json::Value(json::Object{{"status", json::Value(q.classification.status)},
                                                  {"decision", std::move(decision)}})},
      {"canRelease", json::Value(q.canRelease)},
      {"policyVersion", json::decode::integerValue(q.policyVersion)},
  });
}

}  // namespace qel::service
