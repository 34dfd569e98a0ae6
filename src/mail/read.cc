#include "mail/read.h"

#include <optional>
#include <set>

#include "common/patterns.h"
#include "http/url.h"
#include "json/decode.h"
#include "service/mail_guidance.h"
#include "mail/media_type.h"
#include "mail/output_path.h"
#include "mail/save.h"

namespace qel::mail {

namespace {

constexpr const char* kUsage = "Use qel mail read BOX MESSAGE --binding ID; raw/attachment also require --output FILE";
constexpr const char* kInvalidContent = "Invalid complete Mail content";

bool flagValueMissing(const std::vector<std::string>& words, std::size_t next) {
  return next >= words.size() || (words[next].size() >= 2 && words[next].starts_with("--"));
}

// Collects text up to a bound and refuses more.
class BoundedText final : public io::Writer {
 public:
  explicit BoundedText(std::size_t limit) : limit_(limit) {}
  Status write(std::string_view data) override {
    if (data.size() > limit_ - text.size()) return fail("Complete Mail JSON exceeds read limit");
    text.append(data);
    return {};
  }
  std::string text;

 private:
  std::size_t limit_;
};

}  // namespace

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
  target += "?bindingId=" + url::queryEscape(request.binding);
  return target;
}

Result<std::string> mailReadDocument(std::string_view body, const MailReadRequest& request) {
  auto parsed = json::parse(body);
  if (!parsed) return fail(kInvalidContent);

  bool messagePresent = false, bodyPresent = false;
  std::string id, mailboxId;
  std::optional<std::string> text, htmlSource;
  std::optional<bool> truncated;
  auto decodeBody = [&](const json::Value& x) {
    if (x.isNull()) {
      bodyPresent = false;
      return true;
    }
    if (!x.isObject()) return false;
    bodyPresent = true;
    return json::decode::object(
        x,
        {{"text", [&](const json::Value& y) { return json::decode::optionalString(y, text); }},
         {"htmlSource", [&](const json::Value& y) { return json::decode::optionalString(y, htmlSource); }},
         {"truncated",
          [&](const json::Value& y) {
            if (y.isNull()) {
              truncated.reset();
              return true;
            }
            if (!y.isBool()) return false;
            truncated = y.asBool();
            return true;
          }}},
        false);
  };
  auto decodeMessage = [&](const json::Value& x) {
    if (x.isNull()) {
      messagePresent = false;
      return true;
    }
    if (!x.isObject()) return false;
    messagePresent = true;
    return json::decode::object(x,
                          {{"id", [&](const json::Value& y) { return json::decode::string(y, id); }},
                           {"mailboxId", [&](const json::Value& y) { return json::decode::string(y, mailboxId); }},
                           {"body", decodeBody}},
                          false);
  };
  if (!parsed->isObject() || !json::decode::object(*parsed, {{"message", decodeMessage}}, false)) {
    return fail(kInvalidContent);
  }
  if (!messagePresent || id != request.message || mailboxId != request.mailbox || !bodyPresent || !text ||
      !htmlSource || !truncated || *truncated) {
    return fail(kInvalidContent);
  }

  // Decoded again as a generic value, numbers become doubles: one beyond
  // their range fails here although the message check above passed.
  auto held = json::generic(*parsed);
  if (!held) return fail("Invalid Mail JSON");
  const json::WriteOptions options{.sortKeys = true};
  if (!json::encodable(*held, options)) return fail("Invalid Mail JSON");
  // Encoded only as far as the bound: escapes can make the text several
  // times longer than the document.
  BoundedText encoded(kReadLimit);
  if (!json::writeTo(encoded, *held, options, "\n")) return fail("Complete Mail JSON exceeds read limit");
  return std::move(encoded.text);
}

Status runMailRead(const std::vector<std::string>& words, io::Writer& out) {
  auto request = parseMailRead(words);
  if (!request) return std::unexpected(request.error());
  auto client = service::mailIdentityClient(request->mailbox);
  if (!client) return std::unexpected(client.error());
  const std::string origin = client->origin();
  const std::uint64_t limit = mailReadLimit(request->command);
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
    if (head.status != 200) {
      refusal = Refusal::Status;
    } else if (!mediaTypeIs(head.header("Content-Type"), mediaType)) {
      refusal = Refusal::MediaType;
    } else if (head.contentLength && *head.contentLength > limit) {
      refusal = Refusal::TooLong;
    } else if (toFile) {
      auto created = MailOutput::create(request->output, request->overwrite, limit);
      if (!created) {
        saveError = created.error();
        refusal = Refusal::Save;
      } else {
        output.emplace(std::move(*created));
      }
    }
    return refusal == Refusal::None;
  };
  handler.onBody = [&](std::string_view chunk) {
    if (toFile) return output->write(chunk);
    if (chunk.size() > limit - document.size()) {
      overLimit = true;
      return false;
    }
    document.append(chunk);
    return true;
  };

  auto [outcome, failure] = client->transport().exchange(httpRequest, handler);
  if (!headSeen || (!outcome && failure == http::Failure::Redirect)) {
    return fail("Mail read failed; no content saved");
  }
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
    if (!outcome) return fail(kSaveIncomplete);
    auto bytes = output->commit();
    if (!bytes) return std::unexpected(bytes.error());
    return out.write(saveResult(*bytes, request->output));
  }

  if (!outcome || overLimit) return fail("Mail content incomplete or exceeds read limit");
  auto result = mailReadDocument(document, *request);
  if (!result) return std::unexpected(result.error());
  if (request->output.empty()) return out.write(*result);
  auto bytes = saveMailContent(*result, kReadLimit, request->output, request->overwrite);
  if (!bytes) return std::unexpected(bytes.error());
  return out.write(saveResult(*bytes, request->output));
}

}  // namespace qel::mail
