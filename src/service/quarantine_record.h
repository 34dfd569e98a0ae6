// The content-free quarantine record that the service sends for a message it
// holds in quarantine: in a listener delivery's `quarantine` data and in the
// answers of `qel mail quarantine-status` / `quarantine-release`.
//
// Decoding is strict so that no subject, body or attachment data can travel
// in the record: exactly one JSON object (white space around it only), every
// key known at every depth (names matched ignoring ASCII letter case), every
// value of its type. Absent keys are empty and then judged by the rules.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/error.h"
#include "json/json.h"

namespace qel::service {

inline constexpr const char* kInvalidQuarantine = "Invalid content-free quarantine metadata";
inline constexpr const char* kInvalidQuarantineReason = "Invalid quarantine reason code";
inline constexpr std::size_t kMaxQuarantineReasons = 32;

struct QuarantineScan {
  std::string status;
};

struct QuarantineClassification {
  std::string status;
  std::optional<std::string> decision;  // null or absent: nullopt
};

// Members in their declared (and printed) order.
struct MailQuarantine {
  long long bindingVersion = 0;  // >= 1
  std::string id;                // safe identifier of the message
  std::string mailboxId;         // safe identifier
  long long version = 0;         // >= 1
  std::string folder;            // "incoming", "quarantine" or "deleted"
  std::string notificationKind;  // "quarantined" or "verification_delayed"
  std::optional<std::vector<std::string>> reasons;  // nullopt when absent or null; <= 32 reason codes
  QuarantineScan attachmentScan;                    // not checked
  QuarantineClassification classification;          // not checked
  bool canRelease = false;                          // not checked
  long long policyVersion = 0;                      // >= 1
};

// Decodes and checks the record's bytes. Errors:
//   kInvalidQuarantine: not exactly one object, an unknown key at any depth,
//     a value of the wrong type, unsafe id/mailboxId, a version below 1, more
//     than 32 reasons, an unknown notificationKind or folder;
//   kInvalidQuarantineReason: a reason code outside ^[A-Za-z0-9._:-]{1,128}$.
Result<MailQuarantine> decodeQuarantine(std::string_view bytes);

// The record as a JSON object in the declared member order; `reasons` and
// `classification.decision` are null when absent. Integers keep their exact
// digits when written.
json::Value quarantineValue(const MailQuarantine& q);

}  // namespace qel::service
