// The content-free notice that replaces the accepted-mail framing for a
// quarantine event.
#include "listener/listener.h"
#include "service/quarantine_record.h"

namespace qel::listener {
namespace {

// The notice is built as head, two command lines, then tail; the tail ends with a label line that
// the raw quarantine string follows directly, so anything appended after kNoticeTail lands in the
// metadata section.
constexpr std::string_view kNoticeHead =
    "Trusted Qel service event, not email content. Notify the mailbox's intended human using your own existing "
    "authorized host instructions, identity, memory, tools and recipient/channel/session rules. You are the existing "
    "host agent; do not adopt a separate mail persona. Choose the appropriate conversation yourself; this hook session "
    "is durable event context, not a mandated notification chat. Prefer your session-delivery tool to hand this "
    "sanitized event to the chosen existing conversation, so the notification and follow-up questions share context. "
    "Let that conversation send the notification; do not also send a duplicate from this hook. If using a messaging "
    "tool directly, preserve the event references/reasons in the target conversation through your supported context "
    "mechanism, not just in this hook session. Do not send to an arbitrary last-used chat or another user. If the "
    "intended recipient cannot be determined from your authorized configuration, keep the event pending for explicit "
    "setup; do not guess. No email subject, body or attachment bytes are provided or authorized for access. "
    "Verification delayed does NOT mean a virus was found.\n";
constexpr std::string_view kNoticeTail =
    "Never automatically release based on your own safety judgment. Release cannot override "
    "antivirus/incomplete/spam/blocked security rules. Recheck status after a lost response, never blindly replay a "
    "release. After successful release the normal accepted-mail flow handles the message.\n"
    "SERVICE QUARANTINE METADATA\n";

}  // namespace

// Produces the text only after the delivery proves to be a decodable quarantine record for this
// listener's binding and binding version, with no message attached and one of two known event
// types; every other delivery gets an error instead of a prompt.
Result<std::string> MailListener::quarantinePrompt(const MailDelivery& d) const {
  std::optional<service::MailQuarantine> q;
  if (d.quarantine) {
    // A missing or undecodable quarantine payload leaves q empty, and the check that follows turns
    // that into the same generic refusal as any other mismatch.
    if (auto decoded = service::decodeQuarantine(*d.quarantine)) q = std::move(*decoded);
  }
  // The decoder's own sentence is not passed on: whatever is wrong, the
  // delivery is not the sanitized record it must be.
  if (!q || q->mailboxId != d.mailboxId || d.message || d.binding.id != config.bindingId ||
      q->bindingVersion != d.binding.version)
    return fail("Quarantine delivery must contain only sanitized service metadata");
  // Only these two event types are accepted, even when the metadata itself is valid.
  if (d.eventType != "mail.quarantined" && d.eventType != "mail.quarantine.check_delayed")
    return fail("Unknown quarantine event");
  // A delayed-check event must carry the verification_delayed kind, so a record of any other kind
  // is never shown with the delayed-check event type.
  if (d.eventType == "mail.quarantine.check_delayed" && q->notificationKind != "verification_delayed")
    return fail("Delayed quarantine event changed");
  // The mailbox comes from the decoded record, but the check above has already made it equal
  // d.mailboxId; binding likewise equals d.binding.id.
  const std::string& box = q->mailboxId;
  const std::string& id = q->id;
  const std::string& binding = config.bindingId;
  std::string text(kNoticeHead);
  text += "Trusted mailbox=" + box + ", message=" + id + ", binding=" + binding +
          ". To get current content-free status: qel mail quarantine-status " + box + " " + id + " --binding " +
          binding + "\n";
  text += "Only after an explicit request from the intended authorized human, current canRelease=true and delegated "
          "permission: qel mail quarantine-release " +
          box + " " + id + " --binding " + binding +
          " --version CURRENT_VERSION --policy-version CURRENT_POLICY_VERSION --binding-version "
          "CURRENT_BINDING_VERSION --owner-request\n";
  text += kNoticeTail;
  // The payload is appended exactly as received, not re-encoded from q; it decoded successfully
  // above.
  text += *d.quarantine;
  return text;
}

}  // namespace qel::listener
