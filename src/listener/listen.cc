// `qel mail listen [--config FILE] [--once]`: the operator's foreground
// listener. It holds the spool lock for its whole run and polls until a poll
// fails (or once). It prints nothing while it works.
#include "listener/listen.h"

#include <chrono>

#include "common/paths.h"
#include "common/trace.h"
#include "listener/config.h"
#include "listener/listener.h"
#include "privatefs/privatefs.h"
#include "service/mail_guidance.h"

namespace qel::listener {

Status runMailListen(const std::vector<std::string>& words, const ::qel::Context& ctx) {
  bool once = false;
  std::string path;
  for (std::size_t i = 1; i < words.size(); ++i) {
    if (words[i] == "--once") {
      once = true;
    } else if (words[i] == "--config") {
      if (i + 1 >= words.size()) return fail("Missing Mail configuration path");
      path = words[++i];
    } else {
      return fail("Unknown Mail listener flag");
    }
  }
  if (path.empty()) {
    auto directory = paths::configDirectory(ctx.env);
    if (!directory) return fail("Cannot locate Mail configuration");
    path = paths::join(*directory, "mail.json");
    trace::configuration("mail.json", path, "default");
  } else {
    trace::configuration("mail.json", path, "--config");
  }

  // Which check failed is not shown: the fix is the same in every case.
  auto config = readMailConfig(path);
  if (!config)
    return std::unexpected(service::mailGuidance(
        "Mail listener is not configured or its local file is unsafe. Select an existing OpenClaw agent in mailbox "
        "Settings; do not copy hook credentials",
        "", ""));
  auto core = service::mailIdentityClient(ctx.env, "");
  if (!core) return std::unexpected(core.error());
  auto listener = newMailListener(*core, *config);
  if (!listener) return std::unexpected(listener.error());
  listener->clock = &ctx.clock;
  if (auto spool = privatefs::privateDirectory(config->spoolDir, kSpoolWords); !spool) return spool;
  auto lock = privatefs::lockFile(paths::join(config->spoolDir, kLockFileName), kSpoolLockWords);
  if (!lock) return std::unexpected(lock.error());

  const auto pause = std::chrono::seconds(config->pollSeconds == 0 ? 5 : config->pollSeconds);
  for (;;) {
    if (auto polled = listener->poll(Context{}); !polled) return polled;
    if (once) return {};
    ctx.clock.sleep(pause);
  }
}

}  // namespace qel::listener
