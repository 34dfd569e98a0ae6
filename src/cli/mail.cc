#include "cli/mail.h"

#include "agent/skill.h"
#include "listener/listen.h"
#include "mail/command.h"
#include "mail/originate.h"
#include "mail/quarantine.h"
#include "mail/read.h"
#include "mail/status.h"
#include "service/mail_guidance.h"

namespace qel::cli {

namespace {

// A command line padded so that its description starts in column 40.
std::string described(std::string command, std::string_view description) {
  command.resize(39, ' ');
  command += description;
  return command;
}

}  // namespace

const std::string& mailUsageText() {
  static const std::string text = [] {
    const std::vector<std::string> lines = {
        "Qel Mail (managed server identity; no Node.js)",
        "",
        "  qel mail status",
        "  qel mail quarantine-status BOX MESSAGE --binding ID",
        "  qel mail quarantine-release BOX MESSAGE --binding ID --version N --policy-version N --binding-version N "
        "--owner-request",
        described("  qel mail bindings", "same safe routing metadata"),
        "  qel mail identities BOX --binding ID",
        "  qel mail draft BOX --binding ID --connector ID --request-id KEY --json-stdin",
        "  qel mail read BOX MESSAGE --binding ID [--output FILE] [--overwrite]",
        "  qel mail raw BOX MESSAGE --binding ID --output FILE [--overwrite]",
        "  qel mail attachment BOX MESSAGE ATTACHMENT --binding ID --output FILE [--overwrite]",
        "  qel mail reply BOX PARENT --binding ID --text-stdin [--subject TEXT]",
        "  qel mail send BOX DRAFT --binding ID --connector ID --version N --request-id KEY",
        "  qel mail listen [--config protected-file] [--once]",
        described("  qel mail skill", "shipped OpenClaw instruction"),
        "  qel mail install-skill [--if-openclaw]",
        "",
        "Configure an owner-selected mailbox/agent in " + service::defaultConsoleOrigin() + "/mail.",
        "Reply saves a draft to an accepted author only. Manual mode cannot send.",
        "New messages require a separate owner permission; automatic replies do not grant it.",
        "Queued is not delivered; accepted is upstream custody. Never replay uncertainty.",
        "Guide: " + service::mailGuideURL(),
    };
    std::string joined;
    for (std::size_t i = 0; i < lines.size(); ++i) {
      if (i > 0) joined += "\n";
      joined += lines[i];
    }
    return joined;
  }();
  return text;
}

Status runMail(const std::vector<std::string>& words, const Context& ctx) {
  io::Writer& out = ctx.out;
  if (words.empty() || (words.size() == 1 && (words[0] == "help" || words[0] == "--help"))) {
    return out.write(mailUsageText() + "\n");
  }
  const std::string& command = words[0];
  if (command == "skill" && words.size() == 1) return out.write(agent::skillText());
  if (command == "status" || command == "bindings") return mail::runMailStatus(words, ctx);
  if (command == "install-skill") {
    bool ifOpenClaw = false;
    if (words.size() == 2 && words[1] == "--if-openclaw") {
      ifOpenClaw = true;
    } else if (words.size() != 1) {
      return fail("Use qel mail install-skill [--if-openclaw]");
    }
    return agent::installSkillCommand(ifOpenClaw, ctx);
  }
  if (command == "quarantine-status" || command == "quarantine-release") return mail::runMailQuarantine(words, ctx);
  if (command == "read" || command == "raw" || command == "attachment") return mail::runMailRead(words, ctx);
  if (command == "draft" || command == "identities") return mail::runMailOriginate(words, ctx);
  if (command == "reply" || command == "send") return mail::runMailCommand(words, ctx);
  if (command == "listen") return listener::runMailListen(words, ctx);
  return fail("Use qel mail help for connection, reply/send and listener commands");
}

}  // namespace qel::cli
