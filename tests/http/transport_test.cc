// The transport against a raw loopback peer: rows that hold on every
// platform's build (libcurl loaded at run time on Linux, linked with Schannel
// on Windows).
#include <gtest/gtest.h>

#include <string>

#include "http/http.h"
#include "support/raw_server.h"

namespace qel::http {
namespace {

using namespace std::chrono_literals;
using test::RawServer;

Request get(const std::string& url) {
  Request r;
  r.url = url;
  return r;
}

TEST(Http, TimeLimitEndsABodyThatNeverEnds) {
  // The head arrived, so this is an answer whose body could not be read.
  RawServer raw({.bytes = "HTTP/1.1 200 OK\r\nContent-Length: 100\r\n\r\npartial", .hold = true});
  auto res = Client({.timeout = 300ms}).fetch(get(raw.origin() + "/"), 1000);
  ASSERT_FALSE(res);
  EXPECT_EQ(res.error().kind, Failure::BodyUnreadable);
  EXPECT_EQ(res.error().status, 200);
  EXPECT_TRUE(res.error().answered());
  // A head that never ends is no answer at all.
  RawServer stalled({.bytes = "HTTP/1.1 200 OK\r\nContent-Le", .hold = true});
  auto cut = Client({.timeout = 300ms}).fetch(get(stalled.origin() + "/"), 1000);
  ASSERT_FALSE(cut);
  EXPECT_EQ(cut.error().kind, Failure::Transport);
  EXPECT_FALSE(cut.error().answered());
}

TEST(Http, RedirectsAreRefusedAndNeverFollowed) {
  for (int status : {301, 302, 303, 307, 308}) {
    // Every connection gets the redirect, so a second one would be a follow.
    RawServer raw({.bytes = "HTTP/1.1 " + std::to_string(status) +
                            " Moved\r\nLocation: /target\r\nContent-Length: 5\r\n\r\nmoved"});
    Client client({.timeout = 10s});
    Request req = get(raw.origin() + "/r");
    req.method = "POST";
    req.body = "{}";
    bool headSeen = false, bodySeen = false;
    auto [out, failure] = client.exchange(req, {.onHead = [&](const ResponseHead&) { return headSeen = true; },
                                                .onBody = [&](std::string_view) { return bodySeen = true; }});
    EXPECT_FALSE(out) << status;
    EXPECT_EQ(failure, Failure::Redirect) << status;
    EXPECT_FALSE(headSeen);
    EXPECT_FALSE(bodySeen);
    auto res = client.fetch(req, 100);
    ASSERT_FALSE(res);
    EXPECT_EQ(res.error().kind, Failure::Redirect);
    EXPECT_FALSE(res.error().answered());
    const auto got = raw.received();
    ASSERT_EQ(got.size(), 2u) << status;
    for (const auto& request : got) EXPECT_TRUE(request.starts_with("POST /r HTTP/1.1\r\n")) << request;
  }
  // Without a Location there is nothing to follow: an ordinary answer.
  RawServer noLocation({.bytes = "HTTP/1.1 302 Found\r\nContent-Length: 1\r\n\r\nx"});
  auto res = Client({.timeout = 10s}).fetch(get(noLocation.origin() + "/noloc"), 100);
  ASSERT_TRUE(res);
  EXPECT_EQ(res->head.status, 302);
  EXPECT_EQ(res->body, "x");
}

TEST(Http, FetchStopsReadingAnEndlessBody) {
  // An answer without a declared length that is much longer than the limit
  // and then never ends: fetch returns once the limit has been passed.
  RawServer raw({.bytes = "HTTP/1.1 200 OK\r\nConnection: close\r\n\r\n" + std::string(256 * 1024, 'z'), .hold = true});
  Client client({.timeout = 20s});
  auto res = client.fetch(get(raw.origin() + "/"), 10);
  ASSERT_FALSE(res);
  EXPECT_EQ(res.error().kind, Failure::OverLimit);
  EXPECT_EQ(res.error().status, 200);
}

TEST(Http, PostToADroppedConnectionIsSentOnce) {
  RawServer raw({});  // reads the request, then closes without an answer
  Client client({.timeout = 10s});
  Request req = get(raw.origin() + "/send");
  req.method = "POST";
  req.headers = {{"Idempotency-Key", "k1"}};
  req.body = "{\"n\":1}";
  auto res = client.fetch(req, 100);
  ASSERT_FALSE(res);
  EXPECT_EQ(res.error().kind, Failure::Transport);
  EXPECT_EQ(res.error().status, 0);
  auto got = raw.received();
  ASSERT_EQ(got.size(), 1u);
  EXPECT_TRUE(got[0].starts_with("POST /send HTTP/1.1\r\n")) << got[0];
  EXPECT_TRUE(got[0].ends_with("\r\n\r\n{\"n\":1}")) << got[0];
}

TEST(Http, LineBreaksAndNulInHeadersFailBeforeAnythingIsSent) {
  using namespace std::string_literals;
  const Headers cases[] = {
      {{"Authorization", "Bearer t\r\nX-Injected: 1"}},
      {{"Authorization", "Bearer t\nX-Injected: 1"}},
      {{"Authorization", "Bearer t\r"}},
      {{"Authorization", "Bearer t\0X"s}},
      {{"X-Ok", "1"}, {"X-Injected: 1\r\nX-Name", "v"}},
      {{"X\0Name"s, "v"}},
  };
  RawServer raw({.bytes = "HTTP/1.1 200 OK\r\nContent-Length: 0\r\n\r\n"});
  Client client({.timeout = 10s});
  for (const auto& headers : cases) {
    Request req = get(raw.origin() + "/");
    req.method = "POST";
    req.headers = headers;
    req.body = "{}";
    auto res = client.fetch(req, 100);
    ASSERT_FALSE(res) << headers.back().first;
    EXPECT_EQ(res.error().kind, Failure::Transport);
    int handled = 0;
    auto [out, streamFailure] = client.exchange(req, {.onHead = [&](const ResponseHead&) { return ++handled, true; },
                                                      .onBody = [&](std::string_view) { return ++handled, true; }});
    EXPECT_FALSE(out);
    EXPECT_EQ(streamFailure, Failure::Transport);
    EXPECT_EQ(handled, 0);
  }
  EXPECT_EQ(raw.connections(), 0u);
  // The same peer answers a clean request, so the refusals above were the
  // transport's own.
  auto res = client.fetch(get(raw.origin() + "/"), 100);
  ASSERT_TRUE(res);
  EXPECT_EQ(res->head.status, 200);
}

TEST(Http, MisbehavingPeersFail) {
  struct Case {
    const char* name;
    std::string bytes;
    Failure kind;
    long status;
  } peers[] = {
      // The head arrived: a failure of reading the body, with its status.
      {"short body", "HTTP/1.1 200 OK\r\nContent-Length: 10\r\n\r\nabc", Failure::BodyUnreadable, 200},
      {"short error body", "HTTP/1.1 503 Busy\r\nContent-Length: 10\r\n\r\nabc", Failure::BodyUnreadable, 503},
      {"bad chunk", "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n3\r\nabc\r\nzz\r\n", Failure::BodyUnreadable,
       200},
      // No answer at all.
      {"garbage", "garbage\r\n\r\n", Failure::Transport, 0},
      {"cut head", "HTTP/1.1 200 OK\r\nContent-Le", Failure::Transport, 0},
  };
  for (const auto& c : peers) {
    RawServer raw({.bytes = c.bytes});
    auto res = Client({.timeout = 10s}).fetch(get(raw.origin() + "/"), 100);
    ASSERT_FALSE(res) << c.name;
    EXPECT_EQ(res.error().kind, c.kind) << c.name;
    EXPECT_EQ(res.error().status, c.status) << c.name;
  }
}

TEST(Http, InterimAnswersAreSkipped) {
  RawServer raw({.bytes = "HTTP/1.1 100 Continue\r\nX-Early: 1\r\n\r\n"
                          "HTTP/1.1 200 OK\r\nContent-Length: 2\r\nX-Late: 2\r\n\r\nok"});
  int heads = 0;
  std::string body;
  auto [out, failure] = Client({.timeout = 10s})
                            .exchange(get(raw.origin() + "/"), {.onHead =
                                                                    [&](const ResponseHead& h) {
                                                                      ++heads;
                                                                      EXPECT_EQ(h.status, 200);
                                                                      EXPECT_EQ(h.header("X-Early"), "");
                                                                      EXPECT_EQ(h.header("X-Late"), "2");
                                                                      return true;
                                                                    },
                                                                .onBody =
                                                                    [&](std::string_view c) {
                                                                      body.append(c);
                                                                      return true;
                                                                    }});
  ASSERT_TRUE(out);
  EXPECT_EQ(heads, 1);
  EXPECT_EQ(body, "ok");
}

TEST(Http, OnlyHttpAndHttpsAreSpoken) {
  Client client({.timeout = 2s});
  for (const char* u : {"file:///etc/passwd", "ftp://127.0.0.1:1/", "gopher://127.0.0.1:1/", "not a url"}) {
    auto res = client.fetch(get(u), 100);
    ASSERT_FALSE(res) << u;
    EXPECT_EQ(res.error().kind, Failure::Transport) << u;
  }
}


}  // namespace
}  // namespace qel::http
