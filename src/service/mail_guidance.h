// Mail guidance: how every Mail command (and `qel mail listen`) gets its
// service client and words a refusal so that the user knows where to fix it.
//
// A guidance error is an Error whose text is exactly three lines joined by
// "\n", without a final line feed:
//   <message>
//   Configure Mail: <setup link>
//   Guide: <Mail guide page>
// The setup link points at the mailbox's Settings page when a safe mailbox
// identifier is known, otherwise at the Mail page of the console.
#pragma once

#include <string>
#include <string_view>

#include "common/environment.h"
#include "common/error.h"
#include "service/client.h"

namespace qel::service {

// The console origin baked into the build, used when no client origin is known.
std::string defaultConsoleOrigin();
// The address of the documentation site's Mail guide page.
std::string mailGuideURL();

// `origin` (or the default console origin when empty) followed by
// "/mail/<escaped mailbox>/settings" when `mailbox` is a safe identifier,
// otherwise by "/mail".
std::string mailSetupURL(std::string_view origin, std::string_view mailbox);

// The three-line guidance text, and the same as an error.
std::string mailGuidanceText(std::string_view message, std::string_view origin, std::string_view mailbox);
Error mailGuidance(std::string_view message, std::string_view origin, std::string_view mailbox);

// The guidance error for an unexpected HTTP status of a Mail call:
//   401 "Managed server identity is missing or revoked. Do not copy another server's token"
//   403 "Mail action is not permitted. Check this host/binding and the owner's reply or new-message permission"
//   404 "Mail binding or accepted message is unavailable. Connect this server in mailbox Settings"
//   409 "Mail state changed or requires explicit recovery. Check Settings and the existing attempt; do not create another send"
//   503 "Mail is currently unavailable. Existing delivery may need reconciliation; do not automatically resend"
//   any other: "Mail request failed (<status>). Check the current connection and permissions"
// The error's code carries the status.
Error mailStatusError(long status, std::string_view origin, std::string_view mailbox);

// The service client of the machine identity (machine.json), for Mail. The
// mailbox only chooses the setup link of a refusal. Guidance errors (all on
// the default console origin):
//   "Cannot read this server's protected identity. Do not inspect or copy its token"
//   "Managed server identity is not installed. Mail requires this server's existing Qel identity"
//   "Invalid managed server configuration"
Result<Client> mailIdentityClient(const Environment& env, std::string_view mailbox);

}  // namespace qel::service
