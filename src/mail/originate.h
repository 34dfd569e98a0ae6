// `qel mail identities` (the owner-authorised sender addresses and sending
// connectors of a binding) and `qel mail draft` (one new-message draft from
// JSON on standard input, under a stable request key).
#pragma once

#include <string>
#include <vector>

#include "common/context.h"
#include "common/error.h"
#include "common/io.h"

namespace qel::mail {

inline constexpr std::size_t kDraftInputLimit = 262144;
inline constexpr std::size_t kRecipientLimit = 100;
inline constexpr std::size_t kAddressLimit = 254;
inline constexpr std::size_t kIdentitiesResponseLimit = 65536;
inline constexpr std::size_t kIdentitiesLimit = 100;

struct MailOriginateRequest {
  std::string command;  // "identities" or "draft"
  std::string mailbox;
  std::string binding;
  std::string connector;   // draft only
  std::string requestKey;  // draft only
  bool jsonStdin = false;
};

// The new-message input read from standard input.
struct MailDraftInput {
  std::vector<std::string> to;
  std::string subject;
  std::string text;
};

Result<MailOriginateRequest> parseMailOriginate(const std::vector<std::string>& words);

// Checks the new-message input: one JSON object with only `to`, `subject` and
// `text` within their bounds, each recipient a plain address.
Result<MailDraftInput> checkMailDraftInput(std::string_view input);

// Reads standard input (never a terminal or other character device, at most
// 256 KiB of UTF-8) and checks it with checkMailDraftInput.
Result<MailDraftInput> mailOriginateInput(const io::Reader& in);

// Checks the sending identities answer against the request and returns the
// printed line. Errors "Invalid authorized sending identities", "Invalid
// authorized sending identity".
Result<std::string> mailIdentitiesResult(std::string_view body, const MailOriginateRequest& request);

Status runMailOriginate(const std::vector<std::string>& words, const Context& ctx);

}  // namespace qel::mail
