// Literal network addresses in URLs.
#pragma once

#include <string>

namespace qel::http {

// Whether a host (without port and brackets) is a literal loopback address:
// 127.0.0.0/8, ::1, or an IPv4-mapped 127.0.0.0/8 address. Host names do not
// qualify, localhost included.
bool literalLoopback(const std::string& host);

}  // namespace qel::http
