#include <gtest/gtest.h>

#include "common/build_config.h"
#include "crypto/crypto.h"
#include "service/client.h"
#include "support/fake_service.h"
#include "support/raw_server.h"

namespace qel::service {
namespace {

using test::FakeService;
using test::Reply;

constexpr const char* kOriginError = "Use HTTPS console origin without a path (HTTP only for loopback testing)";

struct OriginCase {
  std::string origin;
  std::string normalised;  // empty: refused
};

class OriginTest : public ::testing::TestWithParam<OriginCase> {};

TEST_P(OriginTest, AcceptsOnlyHttpsOrLoopbackHttpWithoutPath) {
  const auto& c = GetParam();
  auto client = newClient(c.origin, "tok");
  if (c.normalised.empty()) {
    ASSERT_FALSE(client) << c.origin;
    EXPECT_EQ(client.error().text, kOriginError);
  } else {
    ASSERT_TRUE(client) << c.origin << ": " << client.error().text;
    EXPECT_EQ(client->origin(), c.normalised);
  }
}

INSTANTIATE_TEST_SUITE_P(
    Table, OriginTest,
    ::testing::Values(OriginCase{"https://console.example", "https://console.example"},
                      OriginCase{"https://console.example/", "https://console.example"},
                      OriginCase{"HTTPS://Console.example:8443", "https://Console.example:8443"},
                      OriginCase{"hTtPs://console.example/", "https://console.example"},
                      OriginCase{"HtTp://[::1]:9", "http://[::1]:9"}, OriginCase{"hTTP://example.com", ""},
                      OriginCase{"http://localhost", "http://localhost"},
                      OriginCase{"http://localhost:8080/", "http://localhost:8080"},
                      OriginCase{"http://127.0.0.1:9", "http://127.0.0.1:9"},
                      OriginCase{"http://[::1]:9", "http://[::1]:9"},
                      OriginCase{"http://127.0.0.2", ""}, OriginCase{"http://example.com", ""},
                      OriginCase{"ftp://localhost", ""}, OriginCase{"https://h/api", ""},
                      OriginCase{"https://h//", ""}, OriginCase{"https://u:p@h", ""},
                      OriginCase{"https://u@h", ""}, OriginCase{"https://h?x=1", ""},
                      OriginCase{"https://h#frag", ""}, OriginCase{"https:opaque", ""},
                      OriginCase{"https://", ""}, OriginCase{"", ""}, OriginCase{"console.example", ""},
                      OriginCase{"http://localhost.example", ""},
                      // An escaped non-ASCII host reads back alike; an escaped
                      // percent sign would read back as another host.
                      OriginCase{"https://b%C3%BCcher.example", "https://b\xC3\xBC" "cher.example"},
                      OriginCase{"https://console.example%25ee", ""}, OriginCase{"https://[fe80::1%25eth0]", ""},
                      OriginCase{"http://[::1%25lo]:9", ""}));

TEST(NewClient, RequiresAToken) {
  auto client = newClient("https://console.example", "");
  ASSERT_FALSE(client);
  EXPECT_EQ(client.error().text, "Server identity is not installed. Run this CLI inside your Qel server");
}

class RequestTest : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_TRUE(crypto::init()); }
  Result<json::Value> call(const std::string& method, const std::string& path,
                           const std::optional<json::Value>& body = std::nullopt) {
    auto client = newClient(fake.origin(), "machine-token");
    EXPECT_TRUE(client);
    return client->request(method, path, body);
  }
  FakeService fake;
};

TEST_F(RequestTest, SendsHeadersAndBodyAndReturnsTheObject) {
  fake.on("POST", "/api/secrets", Reply{.status = 201, .body = R"({"b":1,"a":{"x":[true,null]}})"});
  auto r = call("POST", "/api/secrets", json::Value(json::Object{{"name", "K"}, {"n", 1.5}}));
  ASSERT_TRUE(r) << r.error().text;
  auto text = json::write(*r);
  ASSERT_TRUE(text);
  EXPECT_EQ(*text, R"({"a":{"x":[true,null]},"b":1})");
  auto reqs = fake.requests();
  ASSERT_EQ(reqs.size(), 1u);
  EXPECT_EQ(reqs[0].method, "POST");
  EXPECT_EQ(reqs[0].body, R"({"name":"K","n":1.5})");
  EXPECT_EQ(reqs[0].header("Content-Type"), "application/json");
  EXPECT_EQ(reqs[0].header("Authorization"), "Bearer machine-token");
  EXPECT_EQ(reqs[0].header("User-Agent"), std::string("QEL-CLI/") + QEL_VERSION);
}

TEST_F(RequestTest, ContentTypeIsSentWithoutABodyToo) {
  fake.on("GET", "/api/secrets", Reply{.body = "{}"});
  ASSERT_TRUE(call("GET", "/api/secrets"));
  auto reqs = fake.requests();
  ASSERT_EQ(reqs.size(), 1u);
  EXPECT_EQ(reqs[0].header("Content-Type"), "application/json");
  EXPECT_EQ(reqs[0].body, "");
}

struct AnswerCase {
  int status;
  std::string body;
  std::string result;  // compact JSON of the result, or the error sentence
};

class AnswerTest : public RequestTest, public ::testing::WithParamInterface<AnswerCase> {};

TEST_P(AnswerTest, MapsEveryAnswer) {
  const auto& c = GetParam();
  fake.on("GET", "/x", Reply{.status = c.status, .body = c.body});
  auto r = call("GET", "/x");
  if (r) {
    auto text = json::write(*r);
    ASSERT_TRUE(text);
    EXPECT_EQ(*text, c.result);
  } else {
    EXPECT_EQ(r.error().text, c.result);
  }
}

INSTANTIATE_TEST_SUITE_P(
    Table, AnswerTest,
    ::testing::Values(AnswerCase{204, "", "{}"}, AnswerCase{200, "", "{}"}, AnswerCase{200, "null", "{}"},
                      AnswerCase{200, " \n{\"a\":1}\n ", R"({"a":1})"},
                      AnswerCase{200, R"({"a":1,"a":2})", R"({"a":2})"},
                      AnswerCase{200, "[1]", "Invalid Qel response"},
                      AnswerCase{200, "\"text\"", "Invalid Qel response"},
                      AnswerCase{200, R"({"a":1}{"b":2})", "Invalid Qel response"},
                      AnswerCase{200, R"({"a":1} x)", "Invalid Qel response"},
                      AnswerCase{200, "{", "Invalid Qel response"},
                      AnswerCase{403, R"({"error":"no"})", "Qel request failed (403); check connection and permissions"},
                      AnswerCase{500, "", "Qel request failed (500); check connection and permissions"},
                      AnswerCase{404, "", "Qel request failed (404); check connection and permissions"}));

TEST_F(RequestTest, ReadsAtMostOneMebibyte) {
  // An object of exactly 1048576 bytes is read; one byte more is refused.
  std::string filler(1048576 - std::string(R"({"a":""})").size(), 'x');
  fake.on("GET", "/exact", Reply{.body = R"({"a":")" + filler + "\"}"});
  fake.on("GET", "/over", Reply{.body = R"({"a":")" + filler + "x\"}"});
  auto exact = call("GET", "/exact");
  ASSERT_TRUE(exact) << exact.error().text;
  EXPECT_EQ(exact->find("a")->asString().size(), filler.size());
  auto over = call("GET", "/over");
  ASSERT_FALSE(over);
  EXPECT_EQ(over.error().text, "Invalid Qel response");
}

TEST_F(RequestTest, NeverFollowsARedirect) {
  fake.on("POST", "/api/secrets", Reply{.status = 302, .headers = {{"Location", "/elsewhere"}}});
  fake.on("POST", "/elsewhere", Reply{.body = "{}"});
  auto r = call("POST", "/api/secrets", json::Value(json::Object{}));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text, "Qel connection failed; check connection and console origin");
  EXPECT_EQ(fake.count("POST", "/elsewhere"), 0u);
  EXPECT_EQ(fake.count("POST", "/api/secrets"), 1u);
}

TEST_F(RequestTest, ReportsAnUnreachableService) {
  auto client = newClient("http://127.0.0.1:1", "t");
  ASSERT_TRUE(client);
  auto r = client->request("GET", "/api/secrets");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text, "Qel connection failed; check connection and console origin");
}

// Once the head of an answer has arrived, a failure to read its body is an
// invalid answer; only a missing answer is a connection failure.
TEST_F(RequestTest, CutOffAnswerIsInvalidNotAConnectionFailure) {
  const std::string invalid = "Invalid Qel response";
  const std::string lost = "Qel connection failed; check connection and console origin";
  struct Case {
    const char* name;
    std::string bytes;
    std::string sentence;
  } cases[] = {
      {"declared length cut short", "HTTP/1.1 200 OK\r\nContent-Length: 100\r\n\r\n{\"a\":", invalid},
      {"broken chunk", "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n2\r\n{}\r\nzz\r\n", invalid},
      // A refusal's body is never read, so cutting it short changes nothing.
      {"refusal cut short", "HTTP/1.1 403 Forbidden\r\nContent-Length: 100\r\n\r\n{",
       "Qel request failed (403); check connection and permissions"},
      {"no answer", "", lost},
      {"head cut short", "HTTP/1.1 200 OK\r\nContent-Len", lost},
  };
  for (const auto& c : cases) {
    test::RawServer peer(test::RawReply{.bytes = c.bytes});
    auto client = newClient(peer.origin(), "t");
    ASSERT_TRUE(client);
    auto r = client->request("POST", "/api/secrets", json::Value(json::Object{}));
    ASSERT_FALSE(r) << c.name;
    EXPECT_EQ(r.error().text, c.sentence) << c.name;
    EXPECT_EQ(peer.connections(), 1u) << c.name;
  }
}

TEST_F(RequestTest, RefusesAnUnencodableBody) {
  auto r = call("POST", "/x", json::Value(std::numeric_limits<double>::infinity()));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text, "Invalid request");
  EXPECT_TRUE(fake.requests().empty());
}

}  // namespace
}  // namespace qel::service
