/*
 * Implements the mail reply and mail send subcommands. runMailCommand checks the argument words
 * with parseMailCommand. runReply then reads composed text from standard input and saves a draft,
 * while runSend posts a saved draft version under a caller-chosen idempotency key. Both go through
 * mailCommandRequest, which serialises the body, turns non-2xx statuses into guidance and returns
 * the raw response body. Each caller then decodes that body strictly, refuses anything that does
 * not match the request with an "outcome unknown" error and prints a compact JSON summary.
 */
#include "mail/command.h"

#include <algorithm>
#include <charconv>
#include <iterator>
#include <limits>
#include <set>
#include <string_view>

#include "common/io.h"
#include "common/patterns.h"
#include "common/unicode.h"
#include "http/url.h"
#include "json/decode.h"
#include "service/mail_guidance.h"

namespace qel::mail {

namespace {

constexpr const char* kUsage =
    "Use qel mail reply BOX PARENT --binding ID --text-stdin or mail send BOX DRAFT --binding ID --connector ID "
    "--version N --request-id KEY";
// Both messages say the outcome is unknown, because the server may already have acted on the
// request when its answer fails to decode.
constexpr const char* kInvalidDraft = "Invalid Mail draft result; outcome unknown. Do not automatically retry";
constexpr const char* kInvalidDelivery = "Invalid Mail delivery result; outcome unknown. Do not automatically retry";

// A constant table, not a set: nothing to build at every start of the program.
constexpr std::string_view kDeliveryStatuses[] = {"queued",    "running",   "submitted", "accepted",
                                                  "uncertain", "retryable", "rejected",  "cancelled"};

// The mailbox piece of a request path ("/api/mail/agent/mailboxes/<box>/..."),
// used only to point the guidance at that mailbox's Settings page.
std::string mailboxFromPath(std::string_view path) {
  // Splitting keeps empty pieces, so "/api/mail/agent/mailboxes/b1/messages/m1/reply" gives "",
  // "api", "mail", "agent", "mailboxes", "b1", and so on; index 4 is "mailboxes" and index 5 is
  // the box.
  std::vector<std::string_view> pieces;
  std::size_t start = 0;
  for (std::size_t i = 0; i <= path.size(); ++i) {
    if (i == path.size() || path[i] == '/') {
      pieces.push_back(path.substr(start, i - start));
      start = i + 1;
    }
  }
  if (pieces.size() > 5 && pieces[4] == "mailboxes") return std::string(pieces[5]);
  return "";
}

}  // namespace

bool decodeMailCommandMessage(const json::Value& v, MailCommandMessage& m) {
  return json::decode::object(v,
                        {{"id", [&](const json::Value& x) { return json::decode::string(x, m.id); }},
                         {"mailboxId", [&](const json::Value& x) { return json::decode::string(x, m.mailboxId); }},
                         {"version", [&](const json::Value& x) { return json::decode::integer(x, m.version); }},
                         {"direction", [&](const json::Value& x) { return json::decode::string(x, m.direction); }},
                         {"draft", [&](const json::Value& x) { return json::decode::boolean(x, m.draft); }}},
                        false);
}

// Accepts one optional sign and then ASCII digits only. The loop rejects everything else before
// from_chars runs, so "+7" gives 7, while "7x", "" and "-" give nothing.
std::optional<long long> parseDecimal(std::string_view s) {
  bool negative = false;
  if (!s.empty() && (s.front() == '+' || s.front() == '-')) {
    negative = s.front() == '-';
    s.remove_prefix(1);
  }
  if (s.empty()) return std::nullopt;
  for (char c : s) {
    if (c < '0' || c > '9') return std::nullopt;
  }
  unsigned long long magnitude = 0;
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), magnitude);
  // More than 20 digits, or a value beyond unsigned long long, sets an error code and gives
  // nothing.
  if (ec != std::errc() || end != s.data() + s.size()) return std::nullopt;
  if (negative) {
    // 9223372036854775808 is the magnitude of the smallest long long. It is returned as min
    // directly because negating it as a long long would overflow.
    if (magnitude > 9223372036854775808ULL) return std::nullopt;
    return magnitude == 9223372036854775808ULL ? std::numeric_limits<long long>::min()
                                               : -static_cast<long long>(magnitude);
  }
  if (magnitude > static_cast<unsigned long long>(std::numeric_limits<long long>::max())) return std::nullopt;
  return static_cast<long long>(magnitude);
}

bool boundedSubject(std::string_view s) {
  // The limit is in bytes. The three-byte string_view includes NUL, which a plain C string literal
  // would end before.
  return s.size() <= kSubjectLimit && unicode::validUtf8(s) && s.find_first_of(std::string_view("\r\n\0", 3)) == std::string_view::npos;
}

Result<MailCommandRequest> parseMailCommand(const std::vector<std::string>& words) {
  // The command word, box and message are positional and always come first.
  if (words.size() < 3 || (words[0] != "reply" && words[0] != "send")) return fail(kUsage);
  MailCommandRequest request;
  request.command = words[0];
  request.mailbox = words[1];
  request.message = words[2];
  const bool reply = request.command == "reply";
  std::string version;

  std::set<std::string> seen;
  for (std::size_t i = 3; i < words.size(); ++i) {
    const std::string& word = words[i];
    // Each flag may appear only once. Values are skipped by ++i, so they are never looked up here.
    if (seen.contains(word)) return fail("Duplicate Mail command flag");
    if (word != "--binding" && word != "--subject" && word != "--connector" && word != "--version" &&
        word != "--request-id" && word != "--text-stdin") {
      return fail("Unknown Mail command flag; arbitrary recipients and text arguments are not allowed");
    }
    seen.insert(word);
    if (word == "--text-stdin") {
      if (!reply) return fail("Send accepts only an already saved draft");
      request.textStdin = true;
      continue;
    }
    if ((reply && (word == "--connector" || word == "--version" || word == "--request-id")) ||
        (!reply && word == "--subject")) {
      return fail("Flag is not valid for this Mail command");
    }
    // A value beginning with "--" counts as missing, so a forgotten value cannot swallow the next
    // flag; "-" alone is accepted as a value.
    if (i + 1 >= words.size() || (words[i + 1].size() >= 2 && words[i + 1].starts_with("--"))) {
      return fail("Missing Mail command flag value");
    }
    const std::string& value = words[++i];
    if (word == "--binding") {
      request.binding = value;
    } else if (word == "--subject") {
      request.subject = value;
      request.subjectGiven = true;
    } else if (word == "--connector") {
      request.connector = value;
    } else if (word == "--version") {
      version = value;
    } else {
      request.requestKey = value;
    }
  }

  // All three IDs are checked after the loop, so a missing --binding is judged here as an empty
  // string.
  if (!patterns::safeID(request.mailbox) || !patterns::safeID(request.message) || !patterns::safeID(request.binding)) {
    return fail("Mail requires explicit safe mailbox, message and binding IDs");
  }
  if (!reply) {
    // A missing --version leaves the string empty and parseDecimal refuses it; "0" and "-3" fail
    // the < 1 test.
    auto parsed = parseDecimal(version);
    if (!parsed || *parsed < 1 || !patterns::safeID(request.connector) || !patterns::requestKey(request.requestKey)) {
      return fail("Send requires connector ID, positive saved version and stable --request-id (1–128 safe characters)");
    }
    request.version = *parsed;
  } else {
    if (!request.textStdin) return fail("Reply text must be provided with --text-stdin");
    // The subject is checked whether or not --subject was given.
    if (!boundedSubject(request.subject)) return fail("Invalid bounded reply subject");
  }
  return request;
}

Result<std::string> mailText(const io::Reader& in) {
  // An interactive device on stdin is refused rather than waited on.
  if (io::characterDevice(in)) return fail("Supply composed plain text on stdin, not an argument");
  constexpr const char* kInvalidText = "Reply stdin must be nonempty UTF-8 plain text no larger than 128 KiB";
  // Reading one byte past the limit separates oversized input from input of exactly the limit, so
  // nothing is cut off silently.
  auto text = io::readUpTo(in, kReplyTextLimit + 1);
  if (!text || text->size() > kReplyTextLimit || !unicode::validUtf8(*text) || unicode::blank(*text) ||
      text->find('\0') != std::string::npos) {
    return fail(kInvalidText);
  }
  return std::move(*text);
}

Result<std::string> mailCommandRequest(const service::Client& client, std::string_view path, const json::Value& value,
                                       std::string_view requestKey) {
  json::WriteOptions options;
  // Sorted keys and exact numbers give the same bytes for the same value on every call.
  options.sortKeys = true;
  options.exactNumbers = true;
  auto body = json::write(value, options);
  if (!body) return fail("Cannot prepare Mail command");

  http::Request request = client.newRequest("POST", path, "application/json");
  // Only send passes a key; reply passes an empty one, so no header is added.
  if (!requestKey.empty()) request.headers.emplace_back("Idempotency-Key", std::string(requestKey));
  request.body = std::move(*body);

  // Read the body only for a success status; any other status is mapped to
  // guidance without looking at what came with it.
  auto response = client.transport().fetch(request, kCommandResponseLimit, [](const http::ResponseHead& head) {
    return head.status >= 200 && head.status <= 299;
  });
  // No response and no status means the request may or may not have arrived.
  if (!response && !response.error().answered()) {
    return fail("Mail response lost; outcome unknown. Do not automatically retry");
  }
  // The status comes from the response head or from an error that still got an answer.
  const long status = response ? response->head.status : response.error().status;
  if (status < 200 || status > 299) {
    return std::unexpected(service::mailStatusError(status, client.origin(), mailboxFromPath(path)));
  }
  // Reached with a 2xx status whose body could not be fetched in full within the limit.
  if (!response) return fail("Mail response incomplete; outcome unknown. Do not automatically retry");
  return std::move(response->body);
}

namespace {

// The path ends in the command word, for example /api/mail/agent/mailboxes/b1/messages/m1/send.
std::string messagePath(const MailCommandRequest& request) {
  return "/api/mail/agent/mailboxes/" + url::pathEscape(request.mailbox) + "/messages/" +
         url::pathEscape(request.message) + "/" + request.command;
}

// Saves a reply draft with the composed text from standard input; prints its
// ID and version.
Status runReply(const MailCommandRequest& request, const Context& ctx) {
  auto text = mailText(ctx.in);
  if (!text) return std::unexpected(text.error());
  json::Object body;
  body.emplace_back("bindingId", json::Value(request.binding));
  // Subject is sent only when the flag was given, so an omitted flag and --subject "" produce
  // different bodies.
  if (request.subjectGiven) body.emplace_back("subject", json::Value(request.subject));
  body.emplace_back("text", json::Value(std::move(*text)));

  auto client = service::mailIdentityClient(ctx.env, request.mailbox);
  if (!client) return std::unexpected(client.error());
  auto answer = mailCommandRequest(*client, messagePath(request), json::Value(std::move(body)), "");
  if (!answer) return std::unexpected(answer.error());

  auto parsed = json::parse(*answer);
  MailCommandMessage draft;
  bool ok = parsed && (parsed->isObject() || parsed->isNull()) &&
            json::decode::object(
                *parsed, {{"draft", [&](const json::Value& x) { return decodeMailCommandMessage(x, draft); }}}, false);
  // The draft must be a new outgoing draft in the same mailbox, with an ID different from the
  // parent message it replies to.
  if (!ok || !patterns::safeID(draft.id) || draft.id == request.message || draft.mailboxId != request.mailbox ||
      draft.version < 1 || !draft.draft || draft.direction != "outgoing") {
    return fail(kInvalidDraft);
  }
  auto printed = json::decode::compact(json::Value(json::Object{{"draftId", json::Value(draft.id)},
                                                                {"status", json::Value("saved")},
                                                                {"version", json::decode::integerValue(draft.version)}}));
  if (!printed) return fail(kInvalidDraft);
  return ctx.out.write(*printed + "\n");
}

// Sends a saved draft under the caller's stable request key; prints the
// delivery.
Status runSend(const MailCommandRequest& request, const Context& ctx) {
  json::Object body;
  body.emplace_back("bindingId", json::Value(request.binding));
  body.emplace_back("connectorId", json::Value(request.connector));
  body.emplace_back("version", json::decode::integerValue(request.version));

  auto client = service::mailIdentityClient(ctx.env, request.mailbox);
  if (!client) return std::unexpected(client.error());
  auto answer = mailCommandRequest(*client, messagePath(request), json::Value(std::move(body)), request.requestKey);
  if (!answer) return std::unexpected(answer.error());

  auto parsed = json::parse(*answer);
  MailCommandMessage message;
  std::string deliveryId, deliveryStatus;
  bool ok = parsed && (parsed->isObject() || parsed->isNull()) &&
            json::decode::object(
                *parsed,
                {{"message", [&](const json::Value& x) { return decodeMailCommandMessage(x, message); }},
                 {"delivery",
                  [&](const json::Value& x) {
                    return json::decode::object(x,
                                                {json::decode::field("id", deliveryId),
                                                 json::decode::field("status", deliveryStatus)},
                                                false);
                  }}},
                false);
  // Unlike reply, the returned message must be the requested one and must no longer be a draft.
  if (!ok || message.id != request.message || message.mailboxId != request.mailbox || message.version < 1 ||
      message.draft || message.direction != "outgoing" || !patterns::safeID(deliveryId) ||
      std::ranges::find(kDeliveryStatuses, deliveryStatus) == std::end(kDeliveryStatuses)) {
    return fail(kInvalidDelivery);
  }
  auto printed = json::decode::compact(json::Value(json::Object{{"deliveryId", json::Value(deliveryId)},
                                                                {"messageId", json::Value(message.id)},
                                                                {"status", json::Value(deliveryStatus)},
                                                                {"version", json::decode::integerValue(message.version)}}));
  if (!printed) return fail(kInvalidDelivery);
  return ctx.out.write(*printed + "\n");
}

}  // namespace

Status runMailCommand(const std::vector<std::string>& words, const Context& ctx) {
  auto request = parseMailCommand(words);
  if (!request) return std::unexpected(request.error());
  if (request->command == "reply") return runReply(*request, ctx);
  // Only "send" can reach here, because parseMailCommand refuses every other command word.
  return runSend(*request, ctx);
}

}  // namespace qel::mail
