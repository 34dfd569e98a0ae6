// `qel mail quarantine-status` and `qel mail quarantine-release`: the
// content-free metadata of one quarantined message, and its release on an
// explicit owner request with fresh versions.
#pragma once

#include <map>
#include <string>
#include <vector>

#include "common/context.h"
#include "common/error.h"
#include "common/io.h"

namespace qel::mail {

struct MailQuarantineRequest {
  std::string command;  // "quarantine-status" or "quarantine-release"
  std::string mailbox;
  std::string message;
  std::string binding;
  std::map<std::string, std::string> values;  // flags with values, by flag word
  bool ownerRequest = false;
};

Result<MailQuarantineRequest> parseMailQuarantine(const std::vector<std::string>& words);

// Decodes a status or release answer, checks its record against the request
// and returns the printed line {"quarantine":{...}}.
Result<std::string> mailQuarantineResult(std::string_view answer, const MailQuarantineRequest& request);

Status runMailQuarantine(const std::vector<std::string>& words, const Context& ctx);

}  // namespace qel::mail
