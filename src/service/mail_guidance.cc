/*
 * Builds the guidance errors of Mail commands: a message, a setup link and the guide page, joined
 * in that order. mailSetupURL picks the origin and the path. mailGuidanceText joins the lines, and
 * mailGuidance wraps them in an Error. mailStatusError chooses the message by HTTP status and tags
 * the Error with that status. mailIdentityClient reads the machine configuration and turns each
 * failure into guidance on the default console origin, using the mailbox only to shape the link.
 */
#include "service/mail_guidance.h"

#include "common/patterns.h"
#include "common/build_config.h"
#include "http/url.h"
#include "service/config.h"

namespace qel::service {

std::string defaultConsoleOrigin() { return QEL_CONSOLE_ORIGIN; }

std::string mailGuideURL() { return QEL_MAIL_GUIDE_URL; }

std::string mailSetupURL(std::string_view origin, std::string_view mailbox) {
  // No slash is added or trimmed at the origin's end. Example: origin "" and the safe mailbox
  // "mb1" give the console origin followed by "/mail/mb1/settings".
  std::string link = origin.empty() ? defaultConsoleOrigin() : std::string(origin);
  // A mailbox that fails the safe-ID check is not placed in the link at all; it falls back to the
  // generic Mail page. A mailbox that passes is still path-escaped.
  if (!mailbox.empty() && patterns::safeID(mailbox)) {
    link += "/mail/";
    link += url::pathEscape(mailbox);
    link += "/settings";
  } else {
    link += "/mail";
  }
  return link;
}

std::string mailGuidanceText(std::string_view message, std::string_view origin, std::string_view mailbox) {
  std::string text(message);
  text += "\nConfigure Mail: ";
  text += mailSetupURL(origin, mailbox);
  text += "\nGuide: ";
  text += mailGuideURL();
  return text;
}

Error mailGuidance(std::string_view message, std::string_view origin, std::string_view mailbox) {
  return Error(mailGuidanceText(message, origin, mailbox));
}

Error mailStatusError(long status, std::string_view origin, std::string_view mailbox) {
  std::string message;
  switch (status) {
    case 401:
      message = "Managed server identity is missing or revoked. Do not copy another server's token";
      break;
    case 403:
      message = "Mail action is not permitted. Check this host/binding and the owner's reply or new-message permission";
      break;
    case 404:
      message = "Mail binding or accepted message is unavailable. Connect this server in mailbox Settings";
      break;
    case 409:
      message =
          "Mail state changed or requires explicit recovery. Check Settings and the existing attempt; do not create "
          "another send";
      break;
    case 503:
      message = "Mail is currently unavailable. Existing delivery may need reconciliation; do not automatically resend";
      break;
    default:
      message = format("Mail request failed (%d). Check the current connection and permissions", static_cast<long long>(status));
  }
  Error error = mailGuidance(message, origin, mailbox);
  // The status is stored in code, and kind marks it as an HTTP status, which sets these errors
  // apart from the guidance built by mailIdentityClient.
  error.code = static_cast<int>(status);
  error.kind = ErrorKind::httpStatus;
  return error;
}

Result<Client> mailIdentityClient(const Environment& env, std::string_view mailbox) {
  auto config = service::readConfig(env);
  // Each of readConfig's three errors is replaced by the same message, so the caller never learns
  // which one occurred.
  if (!config) {
    return std::unexpected(
        mailGuidance("Cannot read this server's protected identity. Do not inspect or copy its token", "", mailbox));
  }
  // A missing machine.json also ends up here, because readConfig returns an empty Config for it.
  if (config->token.empty()) {
    return std::unexpected(mailGuidance(
        "Managed server identity is not installed. Mail requires this server's existing Qel identity", "", mailbox));
  }
  auto client = service::newClient(config->url, config->token);
  // The client's own error is dropped and replaced by one fixed guidance message.
  if (!client) return std::unexpected(mailGuidance("Invalid managed server configuration", "", mailbox));
  return client;
}

}  // namespace qel::service
