#include "http/address.h"

#include <gtest/gtest.h>

namespace qel::http {
namespace {

struct LoopbackCase {
  const char* host;
  bool loopback;
};

// The same answers from the platform's address parser on every build.
const LoopbackCase kLoopback[] = {
    {"127.0.0.1", true},
    {"127.255.255.254", true},
    {"127.0.0.0", true},
    {"126.255.255.255", false},
    {"128.0.0.1", false},
    {"10.0.0.1", false},
    {"0.0.0.0", false},
    {"::1", true},
    {"0:0:0:0:0:0:0:1", true},
    {"0000:0000:0000:0000:0000:0000:0000:0001", true},
    {"::", false},
    {"::2", false},
    {"1::1", false},
    {"::ffff:127.0.0.1", true},
    {"::ffff:7f00:1", true},
    {"::ffff:128.0.0.1", false},
    {"::127.0.0.1", false},  // IPv4-compatible, not mapped
    {"64:ff9b::127.0.0.1", false},
    // Not literal addresses, or not in the form an address parser takes.
    {"localhost", false},
    {"[::1]", false},
    {"127.1", false},
    {"127.0.0.1.", false},
    {"127.0.0.256", false},
    {" 127.0.0.1", false},
    {"127.0.0.1 ", false},
    {"127.0.0.1:80", false},
    {"0x7f.0.0.1", false},
    {"2130706433", false},
    {"", false},
};

TEST(LiteralLoopback, Table) {
  for (const auto& c : kLoopback) EXPECT_EQ(literalLoopback(c.host), c.loopback) << "'" << c.host << "'";
}

}  // namespace
}  // namespace qel::http
