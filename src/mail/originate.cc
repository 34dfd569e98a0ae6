/*
 * Runs the identities and draft subcommands. runMailOriginate first parses the words with
 * parseMailOriginate. For draft it reads and checks JSON from standard input before any client is
 * made. It then either GETs the binding's sending identities and reprints them through
 * mailIdentitiesResult, or posts the draft once through mailCommandRequest under the caller's
 * request key. Each answer is checked against the request's mailbox, and for identities also its
 * binding, then printed as one compact line built only from the checked fields.
 */
#include "mail/originate.h"

#include <set>

#include "common/io.h"
#include "common/patterns.h"
#include "common/unicode.h"
#include "http/url.h"
#include "mail/address.h"
#include "mail/command.h"
#include "json/decode.h"
#include "service/mail_guidance.h"
#include "mail/media_type.h"

namespace qel::mail {

namespace {

constexpr const char* kUsage =
    "Use qel mail identities BOX --binding ID or draft BOX --binding ID --connector ID --request-id KEY --json-stdin";
constexpr const char* kInvalidInput =
    "Mail draft requires to (1–100 explicit addresses), bounded subject and nonempty plaintext text; no other fields";
constexpr const char* kInvalidRecipient =
    "New-message recipients must be explicit plain email addresses, not names or headers";
constexpr const char* kInvalidIdentities = "Invalid authorized sending identities";
constexpr const char* kInvalidIdentity = "Invalid authorized sending identity";
constexpr const char* kInvalidDraftResult =
    "Invalid new-message draft result; outcome unknown. Inspect the existing attempt, do not create another";

// The length 3 keeps the NUL in the set; a plain "\r\n\0" literal would end at the NUL and look
// only for CR and LF.
bool noLineBreakOrNul(std::string_view s) {
  return s.find_first_of(std::string_view("\r\n\0", 3)) == std::string_view::npos;
}

}  // namespace

Result<MailOriginateRequest> parseMailOriginate(const std::vector<std::string>& words) {
  // words[0] is the subcommand and words[1] the mailbox ID; flags start at index 2.
  if (words.size() < 2 || (words[0] != "identities" && words[0] != "draft") || !patterns::safeID(words[1])) {
    return fail(kUsage);
  }
  MailOriginateRequest request;
  request.command = words[0];
  request.mailbox = words[1];
  const bool draft = request.command == "draft";

  std::set<std::string> seen;
  for (std::size_t i = 2; i < words.size(); ++i) {
    const std::string& word = words[i];
    // Duplicates are matched by exact flag word; flag values are skipped by ++i and never enter
    // the set.
    if (seen.contains(word)) return fail("Duplicate Mail new-message flag");
    if (word == "--json-stdin") {
      if (!draft) return fail("Only draft accepts JSON stdin");
      request.jsonStdin = true;
      seen.insert(word);
      continue;
    }
    if (word != "--binding" && word != "--connector" && word != "--request-id") {
      return fail("Unknown Mail new-message flag; provide recipients, subject and text in JSON stdin");
    }
    // identities takes only --binding; --json-stdin was already refused for it above.
    if (!draft && word != "--binding") return fail("Identity listing takes only mailbox and binding");
    // A following word that starts with "--" counts as a missing value, but a single "-" is
    // accepted as a value.
    if (i + 1 >= words.size() || (words[i + 1].size() >= 2 && words[i + 1].starts_with("--"))) {
      return fail("Missing Mail new-message flag value");
    }
    seen.insert(word);
    const std::string& value = words[++i];
    if (word == "--binding") {
      request.binding = value;
    } else if (word == "--connector") {
      request.connector = value;
    } else {
      request.requestKey = value;
    }
  }
  if (!patterns::safeID(request.binding)) return fail("Explicit owner-selected binding required");
  // A draft needs all three values and --json-stdin; identities needs only the binding checked
  // above.
  if (draft && (!patterns::safeID(request.connector) || !patterns::requestKey(request.requestKey) || !request.jsonStdin)) {
    return fail("New draft requires explicit sending connector, stable request ID and --json-stdin");
  }
  return request;
}

Result<MailDraftInput> checkMailDraftInput(std::string_view input) {
  auto parsed = json::parse(input);
  if (!parsed || !(parsed->isObject() || parsed->isNull())) return fail(kInvalidInput);
  MailDraftInput draft;
  std::optional<std::vector<std::string>> to;
  bool ok = json::decode::object(*parsed,
                           {{"to", [&](const json::Value& x) { return json::decode::stringList(x, to); }},
                            {"subject", [&](const json::Value& x) { return json::decode::string(x, draft.subject); }},
                            {"text", [&](const json::Value& x) { return json::decode::string(x, draft.text); }}},
                           true);
  if (!ok) return fail(kInvalidInput);
  // When `to` was not set the list stays empty, and the next check refuses it.
  if (to) draft.to = std::move(*to);
  // Bounds: 1 to kRecipientLimit (100) recipients, a subject accepted by boundedSubject, text of
  // at most kReplyTextLimit (131072) bytes, not blank and free of NUL.
  if (draft.to.empty() || draft.to.size() > kRecipientLimit || !boundedSubject(draft.subject) ||
      draft.text.size() > kReplyTextLimit || unicode::blank(draft.text) || draft.text.find('\0') != std::string::npos) {
    return fail(kInvalidInput);
  }
  for (const std::string& recipient : draft.to) {
    // Each recipient is at most kAddressLimit (254) bytes, has no CR, LF or NUL, and must pass
    // plainAddress.
    if (recipient.size() > kAddressLimit || !noLineBreakOrNul(recipient) || !plainAddress(recipient)) {
      return fail(kInvalidRecipient);
    }
  }
  return draft;
}

Result<MailDraftInput> mailOriginateInput(const io::Reader& in) {
  // A terminal or other character device is refused, so the command never waits for typed input.
  if (io::characterDevice(in)) return fail("Provide composed JSON on stdin, not arguments");
  // One byte beyond the limit is requested so that oversize input shows: 262145 bytes read means
  // the input exceeds kDraftInputLimit.
  auto input = io::readUpTo(in, kDraftInputLimit + 1);
  if (!input || input->size() > kDraftInputLimit || !unicode::validUtf8(*input)) {
    return fail("Mail draft stdin must be bounded UTF-8 JSON");
  }
  return checkMailDraftInput(*input);
}

Result<std::string> mailIdentitiesResult(std::string_view body, const MailOriginateRequest& request) {
  auto parsed = json::parse(body);
  std::string mailboxId, bindingId, originateMode;
  struct Identity {
    std::string connectorId, address;
  };
  std::optional<std::vector<Identity>> identities;
  bool ok = parsed && (parsed->isObject() || parsed->isNull()) &&
            json::decode::object(
                *parsed,
                {{"mailboxId", [&](const json::Value& x) { return json::decode::string(x, mailboxId); }},
                 {"bindingId", [&](const json::Value& x) { return json::decode::string(x, bindingId); }},
                 {"originateMode", [&](const json::Value& x) { return json::decode::string(x, originateMode); }},
                 {"identities",
                  [&](const json::Value& x) {
                    // A null list resets the optional, so an identities member that is absent or
                    // null fails the later !identities check.
                    if (x.isNull()) {
                      identities.reset();
                      return true;
                    }
                    if (!x.isArray()) return false;
                    std::vector<Identity> list;
                    for (const json::Value& element : x.asArray()) {
                      Identity identity;
                      if (!json::decode::object(
                              element,
                              {{"connectorId",
                                [&](const json::Value& y) { return json::decode::string(y, identity.connectorId); }},
                               {"address", [&](const json::Value& y) { return json::decode::string(y, identity.address); }}},
                              false)) {
                        return false;
                      }
                      list.push_back(std::move(identity));
                    }
                    identities = std::move(list);
                    return true;
                  }}},
                false);
  // The answer must echo the request's mailbox and binding, name one of the two modes and list at
  // most kIdentitiesLimit (100) identities.
  if (!ok || mailboxId != request.mailbox || bindingId != request.binding ||
      (originateMode != "manual" && originateMode != "automatic") || !identities ||
      identities->size() > kIdentitiesLimit) {
    return fail(kInvalidIdentities);
  }
  std::set<std::string> connectors;
  json::Array list;
  for (const Identity& identity : *identities) {
    // Connector IDs must be distinct: two identities sharing one connectorId make the whole answer
    // invalid, even if their addresses differ.
    if (!patterns::safeID(identity.connectorId) || !connectors.insert(identity.connectorId).second ||
        !noLineBreakOrNul(identity.address) || !plainAddress(identity.address)) {
      return fail(kInvalidIdentity);
    }
    list.emplace_back(json::Object{{"connectorId", json::Value(identity.connectorId)},
                                   {"address", json::Value(identity.address)}});
  }
  // Rebuilt from the checked fields only, so other members of the service's answer never reach the
  // output.
  auto text = json::decode::compact(json::Value(json::Object{{"mailboxId", json::Value(mailboxId)},
                                                       {"bindingId", json::Value(bindingId)},
                                                       {"originateMode", json::Value(originateMode)},
                                                       {"identities", json::Value(std::move(list))}}));
  if (!text) return fail(kInvalidIdentities);
  return *text + "\n";
}

Status runMailOriginate(const std::vector<std::string>& words, const Context& ctx) {
  const io::Reader& in = ctx.in;
  io::Writer& out = ctx.out;
  auto request = parseMailOriginate(words);
  if (!request) return std::unexpected(request.error());
  std::optional<MailDraftInput> input;
  // Input is read and checked before the client exists, so a bad draft fails without any network
  // call.
  if (request->command == "draft") {
    auto read = mailOriginateInput(in);
    if (!read) return std::unexpected(read.error());
    input = std::move(*read);
  }
  auto client = service::mailIdentityClient(ctx.env, request->mailbox);
  if (!client) return std::unexpected(client.error());
  const std::string origin = client->origin();
  const std::string base = "/api/mail/agent/mailboxes/" + url::pathEscape(request->mailbox);

  if (request->command == "identities") {
    http::Request httpRequest =
        client->newRequest("GET", base + "/sending-identities?bindingId=" + url::queryEscape(request->binding));
    // The callback judges the head; the later bodyRead check shows the body can be left unread,
    // which happens unless the status is 200 and the media type is application/json.
    auto response = client->transport().fetch(httpRequest, kIdentitiesResponseLimit, [](const http::ResponseHead& head) {
      return head.status == 200 && mediaTypeIs(head.header("Content-Type"), "application/json");
    });
    // A failure without an answered status means no usable head came back, so there is no status
    // to explain.
    if (!response && !response.error().answered()) return fail("Cannot check sending identities");
    // Both a successful and an answered failed exchange carry a status; any status other than 200
    // gets the mailbox guidance.
    const long status = response ? response->head.status : response.error().status;
    if (status != 200) return std::unexpected(service::mailStatusError(status, origin, request->mailbox));
    // A 200 whose body was not read, for example because of another media type, is refused here.
    if (!response || !response->bodyRead) return fail("Invalid sending identity response");
    auto line = mailIdentitiesResult(response->body, *request);
    if (!line) return std::unexpected(line.error());
    return out.write(*line);
  }

  json::Array to;
  for (const std::string& recipient : input->to) to.emplace_back(recipient);
  json::Value body(json::Object{{"bindingId", json::Value(request->binding)},
                                {"connectorId", json::Value(request->connector)},
                                {"subject", json::Value(input->subject)},
                                {"text", json::Value(input->text)},
                                {"to", json::Value(std::move(to))}});
  // Posted once under the request key; a lost or incomplete answer comes back as an error and is
  // not retried.
  auto answer = mailCommandRequest(*client, base + "/drafts", body, request->requestKey);
  if (!answer) return std::unexpected(answer.error());

  auto parsed = json::parse(*answer);
  MailCommandMessage draft;
  bool ok = parsed && (parsed->isObject() || parsed->isNull()) &&
            json::decode::object(*parsed, {{"draft", [&](const json::Value& x) { return decodeMailCommandMessage(x, draft); }}},
                           false);
  // The answer must describe a saved outgoing draft of this mailbox with a safe ID and a version
  // of at least 1.
  if (!ok || !patterns::safeID(draft.id) || draft.mailboxId != request->mailbox || draft.version < 1 || !draft.draft ||
      draft.direction != "outgoing") {
    return fail(kInvalidDraftResult);
  }
  // The connector is echoed from the request rather than from the answer, and the status printed
  // is always "saved".
  auto text = json::decode::compact(json::Value(json::Object{{"connectorId", json::Value(request->connector)},
                                                       {"draftId", json::Value(draft.id)},
                                                       {"status", json::Value("saved")},
                                                       {"version", json::decode::integerValue(draft.version)}}));
  if (!text) return fail(kInvalidDraftResult);
  return out.write(*text + "\n");
}

}  // namespace qel::mail
