// `qel mail status` and its alias `qel mail bindings`: the owner-configured
// bindings of this machine with setup links, never message content.
#pragma once

#include <string>
#include <vector>

#include "common/context.h"
#include "common/error.h"
#include "common/io.h"
#include "json/json.h"

namespace qel::mail {

inline constexpr std::size_t kStatusResponseLimit = 1048576;

// One element of the service's binding registry, in printed order.
struct MailStatusBinding {
  std::string id;
  std::string mailboxId;
  std::string serverId;
  std::string agentId;
  std::string contextMode;    // "mail" or "existing"
  std::string replyMode;      // "manual" or "automatic"
  std::string originateMode;  // "disabled", "manual" or "automatic"
  long long version = 0;      // >= 1
  std::string status;         // "active"
  std::string setupUrl;       // filled locally
};

// Decodes and checks the registry body in order, filling each setupUrl from
// `origin`. Guidance errors "Invalid Mail binding registry" and "Invalid Mail
// new-message permission" (origin, no mailbox).
Result<std::vector<MailStatusBinding>> mailStatusRegistry(std::string_view body, std::string_view origin);

// The printed object: bindings, connected, listenerStatus, setupUrl.
json::Value mailStatusValue(const std::vector<MailStatusBinding>& bindings, std::string_view origin);

// Takes all the Mail words, the subcommand word first.
Status runMailStatus(const std::vector<std::string>& words, const Context& ctx);

}  // namespace qel::mail
