// The small text rules of the host agent's identities and OpenClaw data.
#pragma once

#include <string_view>

namespace qel::agent {

// ^[A-Za-z0-9_-]{43}$: tickets, nonces and host tokens.
bool urlToken43(std::string_view s);
// ^[A-Za-z0-9_-]{1,128}$
bool safeIdentifier(std::string_view s);
// ^[a-f0-9-]{36}$
bool hostIdentifier(std::string_view s);
// ^[A-Za-z0-9_.:/-]{1,256}$: OpenClaw session keys.
bool sessionKey(std::string_view s);

}  // namespace qel::agent
