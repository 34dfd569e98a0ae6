/*
 * Reads the Mail listener configuration and checks it. readMailConfig loads the protected file
 * through privatefs, capped at kMailConfigLimit bytes. decodeMailConfig parses the JSON into a
 * MailConfig, and validateMailConfig then applies its checks in a fixed order, stopping at the
 * first one that fails. Every parse or decode failure reports the same kInvalidConfig message.
 */
#include "listener/config.h"

#include <algorithm>

#include "common/paths.h"
#include "common/unicode.h"
#include "http/address.h"
#include "http/url.h"
#include "json/json.h"
#include "json/decode.h"
#include "privatefs/availability.h"
#include "privatefs/privatefs.h"

namespace qel::listener {

namespace {

constexpr const char* kInvalidConfig = "Invalid Mail listener configuration";

// Refuses any URL with user info, a query, a forced query, a fragment or an opaque part. The path
// must be exactly /hooks/agent, the scheme must be http or https, and http::literalLoopback must
// accept the host.
bool validHookUrl(const std::string& text) {
  auto u = url::parse(text);
  if (!u || u->hasUser || !u->rawQuery.empty() || u->forceQuery || u->hasFragment || !u->opaque.empty()) return false;
  if (u->path != "/hooks/agent") return false;
  if (u->scheme != "http" && u->scheme != "https") return false;
  return http::literalLoopback(u->hostname());
}

}  // namespace

Result<MailConfig> decodeMailConfig(std::string_view text) {
  auto parsed = json::parse(text);
  if (!parsed) return fail(kInvalidConfig);
  MailConfig config;
  using json::decode::field;
  // Strict: a member this program does not know makes the file invalid.
  const bool ok = json::decode::object(*parsed,
                                       {field("hookUrl", config.hookUrl), field("hookToken", config.hookToken),
                                        field("agentId", config.agentId), field("serverId", config.serverId),
                                        field("bindingId", config.bindingId), field("contextMode", config.contextMode),
                                        field("sessionKey", config.sessionKey),
                                        field("allowedSessionKeys", config.allowedSessionKeys),
                                        field("allowedSessionKeyPrefixes", config.allowedSessionKeyPrefixes),
                                        field("replyMode", config.replyMode), field("spoolDir", config.spoolDir),
                                        field("pollSeconds", config.pollSeconds)},
                                       true);
  // Unknown members, wrong value types and a non-object document all end here with the same
  // message.
  if (!ok) return fail(kInvalidConfig);
  return config;
}

Result<MailConfig> readMailConfig(const std::string& path) {
  auto read = privatefs::readProtected(path, kMailConfigLimit);
  switch (read.state) {
    case privatefs::ReadState::Ok: break;
    case privatefs::ReadState::Unreadable: return fail("Cannot read Mail listener configuration");
    // If access checks are unavailable on this platform, that error is returned, not the generic
    // one.
    case privatefs::ReadState::Unsafe:
      if (auto checks = privatefs::accessChecksAvailable(); !checks) return std::unexpected(checks.error());
      return fail("Cannot read protected Mail listener configuration");
    default: return fail("Cannot read protected Mail listener configuration");
  }
  auto config = decodeMailConfig(read.content);
  // Validation runs only on a config that decoded.
  if (!config) return config;
  if (auto valid = validateMailConfig(*config); !valid) return std::unexpected(valid.error());
  return config;
}

Status validateMailConfig(const MailConfig& c) {
  // The checks run in this order, so a config with several faults reports only the earliest.
  if (!validHookUrl(c.hookUrl)) return fail("Mail hook must be a literal loopback /hooks/agent URL");
  if (c.hookToken.empty() || c.agentId.empty() || c.serverId.empty() || c.bindingId.empty() ||
      !paths::isAbsolute(c.spoolDir))
    return fail("Mail listener requires protected hook credentials, binding, agent, server and absolute spool path");
  if (c.contextMode != "mail" && c.contextMode != "existing")
    return fail("Mail contextMode must be mail or explicitly allowlisted existing");
  if (c.replyMode != "manual" && c.replyMode != "automatic") return fail("Mail replyMode must be explicit");
  if (c.allowedSessionKeyPrefixes.empty())
    return fail("Mail session prefixes must be explicitly allowlisted locally and in OpenClaw hooks");
  // An empty prefix would pass the starts_with test below for every key, so blank prefixes are
  // refused outright.
  for (const auto& prefix : c.allowedSessionKeyPrefixes)
    if (unicode::blank(prefix)) return fail("Empty Mail session prefix is forbidden");
  if (c.contextMode == "mail" && !c.sessionKey.empty())
    return fail("Mail context derives its own mailbox session; do not supply a session key");
  // The key must pass both tests. For example, "ops:main" with keys ["ops:main"] and prefixes
  // ["ops:"] passes. With prefixes ["dev:"] it fails, even though it is in the exact list.
  if (c.contextMode == "existing") {
    const bool listed = std::find(c.allowedSessionKeys.begin(), c.allowedSessionKeys.end(), c.sessionKey) !=
                        c.allowedSessionKeys.end();
    const bool prefixed = std::any_of(c.allowedSessionKeyPrefixes.begin(), c.allowedSessionKeyPrefixes.end(),
                                      [&](const std::string& p) { return c.sessionKey.starts_with(p); });
    if (c.sessionKey.empty() || !listed || !prefixed)
      return fail("Existing Mail session must be explicitly allowlisted by exact key and prefix");
  }
  // Both bounds are inclusive, so 0 and 300 are accepted and 301 or -1 are refused.
  if (c.pollSeconds < 0 || c.pollSeconds > 300) return fail("Mail pollSeconds must be between 0 and 300");
  return {};
}

}  // namespace qel::listener
