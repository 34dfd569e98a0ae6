#include <winsock2.h>
#include <ws2tcpip.h>

#include <algorithm>

#include "http/address.h"

namespace qel::http {

namespace {

// Winsock's functions may be called only after WSAStartup; the count it keeps
// is never given back, as the process ends with it in use anyway.
bool winsockReady() {
  static const bool ready = [] {
    WSADATA data;
    return ::WSAStartup(MAKEWORD(2, 2), &data) == 0;
  }();
  return ready;
}

}  // namespace

// InetPtonA reads addresses as inet_pton does elsewhere: IPv4 as four dotted
// decimal parts only, IPv6 text with an optional IPv4 tail.
bool literalLoopback(const std::string& host) {
  if (!winsockReady()) return false;
  unsigned char v4[4];
  if (::InetPtonA(AF_INET, host.c_str(), v4) == 1) return v4[0] == 127;
  unsigned char v6[16];
  if (::InetPtonA(AF_INET6, host.c_str(), v6) != 1) return false;
  static const unsigned char loopback[16] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1};
  if (std::equal(v6, v6 + 16, loopback)) return true;
  static const unsigned char mapped[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};
  return std::equal(v6, v6 + 12, mapped) && v6[12] == 127;
}

}  // namespace qel::http
