// Durable delivery records: one directory per delivery in the spool, named by
// the SHA-256 of the delivery ID, holding "record.json". A delivery whose
// directory exists is never handed to the hook again.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "common/error.h"
#include "privatefs/privatefs.h"

namespace qel::listener {

inline constexpr std::size_t kMailRecordLimit = 65536;
inline constexpr const char* kRecordFileName = "record.json";
inline constexpr const char* kLockFileName = "listener.lock";

// How the spool directory and its lock are refused.
inline constexpr privatefs::DirectoryWords kSpoolWords{"Cannot create Mail spool", "Unsafe Mail spool directory",
                                                       "Mail spool directory must be private"};
inline constexpr privatefs::LockWords kSpoolLockWords{
    "Invalid Mail listener lock", "Unsafe Mail listener lock",
    "Another Mail listener owns this spool or its lock is unavailable"};

struct MailRecord {
  std::string bindingId;
  bool manualResolution = false;
  bool wasAdmitted = false;
  std::string deliveryId;
  std::string eventId;
  std::string state;   // "uncertain" or "admitted"
  std::string reason;
  std::string runId;
  std::string leaseToken;
  std::int64_t updatedAt = 0;
  bool acked = false;
};

// spool/<64 lower-case hex digits of SHA-256(deliveryId)>
std::string mailDeliveryDir(const std::string& spoolDir, std::string_view deliveryId);
// spool/<digest>/record.json
std::string mailRecordPath(const std::string& spoolDir, std::string_view deliveryId);

// Errors: "Cannot read protected Mail delivery record" (also for a missing
// file), "Invalid Mail delivery record; operator resolution required".
Result<MailRecord> readMailRecord(const std::string& path);

// One line of JSON in the declared member order (manualResolution,
// wasAdmitted and runId only when set) and a newline.
std::string encodeMailRecord(const MailRecord& record);

// Stamps updatedAt with the current time and writes the record atomically and
// privately. Error: "Cannot persist Mail delivery record".
Status writeMailRecord(const std::string& path, MailRecord& record);

// Milliseconds since the Unix epoch.
std::int64_t nowMillis();

}  // namespace qel::listener
