/*
 * Downloads one message as checked JSON (read), or as raw bytes or one attachment saved to a file.
 * parseMailRead checks IDs and flags and resolves the output path before any request. runMailRead
 * sends one GET and judges the response head first: status, media type, declared length and, for
 * file downloads, creating the MailOutput. Body chunks then stream into that file or into a
 * bounded string. For read, the collected JSON goes through completeMessage on a compact
 * json::Document and is reprinted with sorted keys, either to standard output or to the chosen
 * file.
 */
#include "mail/read.h"

#include <algorithm>
#include <optional>
#include <set>

#include "common/patterns.h"
#include "http/url.h"
#include "json/document.h"
#include "json/json.h"
#include "service/mail_guidance.h"
#include "mail/media_type.h"
#include "mail/output_path.h"
#include "mail/save.h"

namespace qel::mail {

namespace {

constexpr const char* kUsage = "Use qel mail read BOX MESSAGE --binding ID; raw/attachment also require --output FILE";
constexpr const char* kInvalidContent = "Invalid complete Mail content";

// A word starting with "--" counts as a missing value; a lone "-" is accepted.
bool flagValueMissing(const std::vector<std::string>& words, std::size_t next) {
  return next >= words.size() || (words[next].size() >= 2 && words[next].starts_with("--"));
}

// Collects text up to a bound and refuses more.
class BoundedText final : public io::Writer {
 public:
  explicit BoundedText(std::size_t limit) : limit_(limit) {}
  Status write(std::string_view data) override {
    // text never exceeds limit_, so the subtraction cannot wrap, and comparing against the room
    // left avoids adding two sizes.
    if (data.size() > limit_ - text.size()) return fail("Complete Mail JSON exceeds read limit");
    text.append(data);
    return {};
  }
  std::string text;

 private:
  std::size_t limit_;
};

}  // namespace

// Each command has its own byte bound, used for the declared length and for the streamed body.
std::uint64_t mailReadLimit(const std::string& command) {
  if (command == "attachment") return kAttachmentLimit;
  if (command == "raw") return kRawLimit;
  return kReadLimit;
}

Result<MailReadRequest> parseMailRead(const std::vector<std::string>& words) {
  if (words.size() < 3) return fail(kUsage);
  MailReadRequest request;
  request.command = words[0];
  request.mailbox = words[1];
  request.message = words[2];
  std::size_t flags = 3;
  // An attachment ID is a fourth positional word, so its flags start one word later.
  if (request.command == "attachment") {
    if (words.size() < 4) return fail("Attachment ID required");
    request.attachment = words[3];
    flags = 4;
  }
  if (!patterns::safeID(request.mailbox) || !patterns::safeID(request.message) ||
      (request.command == "attachment" && !patterns::safeID(request.attachment))) {
    return fail("Explicit safe mailbox, message and attachment IDs required");
  }

  std::set<std::string> seen;
  bool outputGiven = false;
  std::string output;
  for (std::size_t i = flags; i < words.size(); ++i) {
    const std::string& word = words[i];
    if (seen.contains(word)) return fail("Duplicate Mail read flag");
    if (word == "--overwrite") {
      request.overwrite = true;
    } else if (word == "--binding" || word == "--output") {
      if (flagValueMissing(words, i + 1)) return fail("Missing Mail read flag value");
      if (word == "--binding") {
        request.binding = words[i + 1];
      } else {
        output = words[i + 1];
        outputGiven = true;
      }
      ++i;
    } else {
      return fail("Unknown Mail read flag");
    }
    seen.insert(word);
  }
  if (!patterns::safeID(request.binding)) return fail("Explicit owner-selected binding ID required");
  if (outputGiven) {
    // An explicit but empty --output is refused by the path rules rather than
    // falling back to standard output.
    auto path = mailOutputPath(output, request.overwrite);
    if (!path) return std::unexpected(path.error());
    request.output = *path;
  } else if (request.command != "read" || request.overwrite) {
    return fail("Binary downloads and --overwrite require an explicit --output FILE");
  }
  return request;
}

std::string mailReadTarget(const MailReadRequest& request) {
  std::string target = "/api/mail/agent/mailboxes/" + url::pathEscape(request.mailbox) + "/messages/" +
                       url::pathEscape(request.message);
  if (request.command == "raw") target += "/raw";
  if (request.command == "attachment") target += "/attachments/" + url::pathEscape(request.attachment);
  // The binding always travels as a query parameter, whatever the command.
  target += "?bindingId=" + url::queryEscape(request.binding);
  return target;
}

namespace {

// Members of an object in order, each as (key, value node).
template <class Visit>
bool eachMember(const json::Document& d, std::uint32_t object, Visit visit) {
  const std::uint32_t count = d.size(object);
  // Members are stored as a key node followed by its value node: next(key) is the value and
  // next(next(key)) the following key.
  for (std::uint32_t key = d.first(object), i = 0; i < count; ++i, key = d.next(d.next(key))) {
    if (!visit(d.text(key), d.next(key))) return false;
  }
  return true;
}

// Which of `names` a member key stands for, the way a struct decoder matches
// it: an exact match first, otherwise ignoring letter case; -1 for none.
int fieldOf(std::string_view key, std::initializer_list<std::string_view> names) {
  // The exact pass runs first, so "id" is taken exactly before any case-folded match; "MAILBOXID"
  // still matches "mailboxId" in the second pass.
  int i = 0;
  for (std::string_view name : names) {
    if (key == name) return i;
    ++i;
  }
  i = 0;
  for (std::string_view name : names) {
    if (json::foldEquals(key, name)) return i;
    ++i;
  }
  return -1;
}

// The message check, decoded field by field as a struct decoder would: later
// duplicates override earlier ones, null keeps a string (and clears the
// body's optional members), and a value of the wrong type fails.
bool completeMessage(const json::Document& d, const MailReadRequest& request) {
  using Kind = json::Document::Kind;
  bool messagePresent = false, bodyPresent = false, hasText = false, hasHtml = false;
  std::string id, mailboxId;
  std::optional<bool> truncated;
  auto string = [&](std::uint32_t v, std::string& out) {
    // A null leaves the earlier value in place, so {"id":"m1","id":null} keeps "m1".
    if (d.kind(v) == Kind::Null) return true;
    if (d.kind(v) != Kind::String) return false;
    out = d.text(v);
    return true;
  };
  auto optionalString = [&](std::uint32_t v, bool& present) {
    if (d.kind(v) == Kind::Null) {
      present = false;
      return true;
    }
    // Any non-null value marks the member present, and a wrong type then fails the whole check.
    present = true;
    return d.kind(v) == Kind::String;
  };
  auto decodeBody = [&](std::uint32_t v) {
    if (d.kind(v) == Kind::Null) {
      bodyPresent = false;
      return true;
    }
    if (d.kind(v) != Kind::Object) return false;
    bodyPresent = true;
    return eachMember(d, v, [&](std::string_view key, std::uint32_t y) {
      // Body members other than these three are ignored.
      switch (fieldOf(key, {"text", "htmlSource", "truncated"})) {
        case 0: return optionalString(y, hasText);
        case 1: return optionalString(y, hasHtml);
        case 2:
          if (d.kind(y) == Kind::Null) {
            truncated.reset();
            return true;
          }
          if (d.kind(y) != Kind::True && d.kind(y) != Kind::False) return false;
          truncated = d.kind(y) == Kind::True;
          return true;
        default: return true;
      }
    });
  };
  auto decodeMessage = [&](std::uint32_t v) {
    if (d.kind(v) == Kind::Null) {
      messagePresent = false;
      return true;
    }
    if (d.kind(v) != Kind::Object) return false;
    messagePresent = true;
    return eachMember(d, v, [&](std::string_view key, std::uint32_t y) {
      switch (fieldOf(key, {"id", "mailboxId", "body"})) {
        case 0: return string(y, id);
        case 1: return string(y, mailboxId);
        case 2: return decodeBody(y);
        default: return true;
      }
    });
  };
  // The root is node 0; only members naming "message" are decoded, and any others are ignored.
  if (!d.isObject() || !eachMember(d, 0, [&](std::string_view key, std::uint32_t v) {
        return fieldOf(key, {"message"}) != 0 || decodeMessage(v);
      })) {
    return false;
  }
  // A body must hold both text and htmlSource and say truncated is false; a missing or null
  // truncated fails, as does true.
  return messagePresent && id == request.message && mailboxId == request.mailbox && bodyPresent && hasText &&
         hasHtml && truncated && !*truncated;
}

}  // namespace

Result<std::string> mailReadDocument(std::string body, const MailReadRequest& request) {
  // Held compactly (the text and small nodes pointing into it) rather than
  // as a tree of values, whose allocations are several times the document.
  const std::size_t size = body.size();
  // The body is moved into the document, which keeps its text.
  auto parsed = json::Document::parse(std::move(body));
  if (!parsed || !completeMessage(*parsed, request)) return fail(kInvalidContent);

  // Printed as the generic value it decodes to: numbers become doubles, so
  // one beyond their range fails here although the message check passed.
  if (!parsed->numbersFitDouble()) return fail("Invalid Mail JSON");
  // Encoded only as far as the bound: escapes can make the text several
  // times longer than the document.
  BoundedText encoded(kReadLimit);
  // The reserve never exceeds kReadLimit, even when the document is larger than that.
  encoded.text.reserve(std::min<std::size_t>(size + 1, kReadLimit));
  const json::PrintOptions options{.indent = 0, .sortKeys = true, .dropTopLevel = {}, .exactNumbers = false};
  // The trailing "\n" is written as part of the bounded text, so it counts toward the limit.
  if (!parsed->writeTo(encoded, options, "\n")) return fail("Complete Mail JSON exceeds read limit");
  return std::move(encoded.text);
}

Status runMailRead(const std::vector<std::string>& words, const Context& ctx) {
  io::Writer& out = ctx.out;
  auto request = parseMailRead(words);
  if (!request) return std::unexpected(request.error());
  auto client = service::mailIdentityClient(ctx.env, request->mailbox);
  if (!client) return std::unexpected(client.error());
  const std::string origin = client->origin();
  const std::uint64_t limit = mailReadLimit(request->command);
  // read expects JSON; raw and attachment expect application/octet-stream.
  const std::string mediaType = request->command == "read" ? "application/json" : "application/octet-stream";

  http::Request httpRequest = client->newRequest("GET", mailReadTarget(*request));

  // The head decides before any body byte is read: a refused status, media
  // type or declared length never reaches the disk.
  enum class Refusal { None, Status, MediaType, TooLong, Save };
  Refusal refusal = Refusal::None;
  long status = 0;
  bool headSeen = false;
  std::optional<Error> saveError;
  std::optional<MailOutput> output;
  std::string document;
  bool overLimit = false;
  const bool toFile = request->command != "read";

  http::Handler handler;
  handler.onHead = [&](const http::ResponseHead& head) {
    headSeen = true;
    status = head.status;
    // The checks run in order, so the first problem found names the refusal: status, then media
    // type, then declared length.
    if (head.status != 200) {
      refusal = Refusal::Status;
    } else if (!mediaTypeIs(head.header("Content-Type"), mediaType)) {
      refusal = Refusal::MediaType;
    } else if (head.contentLength && *head.contentLength > limit) {
      refusal = Refusal::TooLong;
    } else if (toFile) {
      // The output file is created only after the head has passed every check.
      auto created = MailOutput::create(request->output, request->overwrite, limit);
      if (!created) {
        saveError = created.error();
        refusal = Refusal::Save;
      } else {
        output.emplace(std::move(*created));
      }
    } else if (head.contentLength) {
      // Held once at its declared size (within the limit), not regrown.
      document.reserve(*head.contentLength);
    }
    // Returning false ends the exchange before any body byte is handled.
    return refusal == Refusal::None;
  };
  handler.onBody = [&](std::string_view chunk) {
    // Chunks for a file go straight to MailOutput, which was created with the command's limit.
    if (toFile) return output->write(chunk);
    // document never exceeds limit, so this subtraction cannot wrap.
    if (chunk.size() > limit - document.size()) {
      overLimit = true;
      return false;
    }
    document.append(chunk);
    return true;
  };

  auto [outcome, failure] = client->transport().exchange(httpRequest, handler);
  // Without a head nothing was judged, and a redirect is refused; in both cases nothing has been
  // saved.
  if (!headSeen || (!outcome && failure == http::Failure::Redirect)) {
    return fail("Mail read failed; no content saved");
  }
  // Only refusals set in onHead are reported here; a body overrun is handled below.
  switch (refusal) {
    case Refusal::Status:
      return std::unexpected(service::mailStatusError(status, origin, request->mailbox));
    case Refusal::MediaType:
      return fail("Invalid Mail content response");
    case Refusal::TooLong:
      return fail("Mail content exceeds download limit; no file saved");
    case Refusal::Save:
      return std::unexpected(*saveError);
    case Refusal::None:
      break;
  }

  if (toFile) {
    // A broken transfer leaves the file uncommitted.
    if (!outcome) return fail(kSaveIncomplete);
    auto bytes = output->commit();
    if (!bytes) return std::unexpected(bytes.error());
    return out.write(saveResult(*bytes, request->output));
  }

  // Both a failed exchange and a body beyond the limit are refused before any JSON check.
  if (!outcome || overLimit) return fail("Mail content incomplete or exceeds read limit");
  auto result = mailReadDocument(std::move(document), *request);
  if (!result) return std::unexpected(result.error());
  if (request->output.empty()) return out.write(*result);
  // The checked JSON is saved under the same kReadLimit bound used to encode it.
  auto bytes = saveMailContent(*result, kReadLimit, request->output, request->overwrite);
  if (!bytes) return std::unexpected(bytes.error());
  return out.write(saveResult(*bytes, request->output));
}

}  // namespace qel::mail
