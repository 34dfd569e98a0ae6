// `qel mail reply` (save a reply draft to the accepted author) and `qel mail
// send` (send one saved draft revision), and `mailCommandRequest`, the one way
// every state-changing Mail call is posted: once, never resent.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "common/context.h"
#include "common/error.h"
#include "common/io.h"
#include "json/json.h"
#include "service/client.h"

namespace qel::mail {

inline constexpr std::size_t kReplyTextLimit = 131072;
inline constexpr std::size_t kSubjectLimit = 998;
inline constexpr std::size_t kCommandResponseLimit = 1048576;

struct MailCommandRequest {
  std::string command;  // "reply" or "send"
  std::string mailbox;
  std::string message;  // parent message (reply) or saved draft (send)
  std::string binding;
  std::string subject;  // reply only
  bool subjectGiven = false;
  bool textStdin = false;
  std::string connector;   // send only
  std::string requestKey;  // send only
  long long version = 0;   // send only
};

// The draft or message record of the service's answers.
struct MailCommandMessage {
  std::string id;
  std::string mailboxId;
  long long version = 0;
  std::string direction;
  bool draft = false;
};

// Decodes `v` (a member of an answer) into the record; false for a wrong type.
bool decodeMailCommandMessage(const json::Value& v, MailCommandMessage& m);

// A decimal integer with an optional sign ("+3" is 3); nullopt otherwise.
std::optional<long long> parseDecimal(std::string_view s);

// A subject of valid UTF-8, at most 998 bytes, without CR, LF or NUL.
bool boundedSubject(std::string_view s);

Result<MailCommandRequest> parseMailCommand(const std::vector<std::string>& words);

// The reply text from standard input: never from a terminal or other
// character device; at most 128 KiB of valid UTF-8, not blank, no NUL.
Result<std::string> mailText(const io::Reader& in);

// Posts `value` as compact JSON (members sorted by name) to the client's
// origin followed by `path`, with Idempotency-Key when `requestKey` is set.
// Returns the body of a 2xx answer. Errors: "Cannot prepare Mail command",
// "Mail response lost; outcome unknown. Do not automatically retry", the status
// guidance (mailbox taken from the path), "Mail response incomplete; outcome
// unknown. Do not automatically retry".
Result<std::string> mailCommandRequest(const service::Client& client, std::string_view path, const json::Value& value,
                                       std::string_view requestKey);

Status runMailCommand(const std::vector<std::string>& words, const Context& ctx);

}  // namespace qel::mail
