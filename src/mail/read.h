// `qel mail read`, `qel mail raw` and `qel mail attachment`: one accepted
// message as JSON, its MIME source, or one attachment, each bounded, binary
// content only ever saved to an explicit private file.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "common/context.h"
#include "common/error.h"
#include "common/io.h"

namespace qel::mail {

inline constexpr std::uint64_t kAttachmentLimit = 5242880;
inline constexpr std::uint64_t kReadLimit = 8388608;
inline constexpr std::uint64_t kRawLimit = 10485760;

struct MailReadRequest {
  std::string command;  // "read", "raw" or "attachment"
  std::string mailbox;
  std::string message;
  std::string binding;
  std::string attachment;  // attachment only
  std::string output;      // absolute output path; empty for standard output
  bool overwrite = false;
};

// Parses the words (the subcommand word first) and checks a given output path.
Result<MailReadRequest> parseMailRead(const std::vector<std::string>& words);

// The download limit of a command.
std::uint64_t mailReadLimit(const std::string& command);

// The request target: path and "?bindingId=" query, identifiers escaped.
std::string mailReadTarget(const MailReadRequest& request);

// Checks a `read` document against the request and re-encodes it compactly
// with members sorted by name (one per name, the last) and numbers written
// from their nearest doubles, ending in a line feed. Takes the body over, so
// that the answer is held once. Errors "Invalid complete Mail content",
// "Invalid Mail JSON", "Complete Mail JSON exceeds read limit".
Result<std::string> mailReadDocument(std::string body, const MailReadRequest& request);

Status runMailRead(const std::vector<std::string>& words, const Context& ctx);

}  // namespace qel::mail
