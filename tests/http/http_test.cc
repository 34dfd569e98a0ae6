#include "http/http.h"

#include <gtest/gtest.h>

#include <cstdlib>

#include "support/fake_service.h"
#include "support/raw_server.h"
#include "support/tls_server.h"

namespace qel::http {
namespace {

using namespace std::chrono_literals;
using test::FakeService;
using test::RawReply;
using test::RawServer;
using test::Reply;

Request get(const std::string& url) {
  Request r;
  r.url = url;
  return r;
}

TEST(Http, SendsOnlyTheCallersHeadersAndTheExactBody) {
  FakeService svc;
  svc.on("PUT", "/api/x", Reply{.status = 201, .body = "{\"ok\":true}", .headers = {{"X-Answer", "42"}}});
  Client client;
  Request req;
  req.method = "PUT";
  req.url = svc.origin() + "/api/x?a=1";
  req.headers = {{"Authorization", "Bearer t"}};
  // Large enough that libcurl would ask for "Expect: 100-continue" on its own.
  std::string body(2 << 20, 'b');
  body[5] = '\0';
  req.body = body;
  auto [res, failure] = client.fetch(req, 1024);
  ASSERT_TRUE(res);
  EXPECT_EQ(res->head.status, 201);
  EXPECT_EQ(res->head.header("x-answer"), "42");
  EXPECT_EQ(res->head.header("Content-Type"), "application/json");
  EXPECT_EQ(res->head.header("Missing"), "");
  EXPECT_EQ(res->head.contentLength, 11u);
  EXPECT_EQ(res->body, "{\"ok\":true}");
  EXPECT_FALSE(res->overLimit);

  auto reqs = svc.requests();
  ASSERT_EQ(reqs.size(), 1u);
  EXPECT_EQ(reqs[0].method, "PUT");
  EXPECT_EQ(reqs[0].path, "/api/x");
  EXPECT_EQ(reqs[0].query, "a=1");
  EXPECT_EQ(reqs[0].body, body);
  std::vector<std::string> names;
  for (const auto& [n, v] : reqs[0].headers) names.push_back(n);
  std::sort(names.begin(), names.end());
  // cpp-httplib adds REMOTE_ADDR/REMOTE_PORT and LOCAL_* on its own.
  std::erase_if(names, [](const std::string& n) { return n.starts_with("REMOTE_") || n.starts_with("LOCAL_"); });
  EXPECT_EQ(names, (std::vector<std::string>{"Authorization", "Content-Length", "Host"}));
  EXPECT_EQ(reqs[0].header("Authorization"), "Bearer t");
}

TEST(Http, EmptyBodyIsSentWithZeroLengthAndNoBodyWithout) {
  FakeService svc;
  svc.on("POST", "/a", Reply{.status = 204, .contentType = ""});
  Client client;
  Request withEmpty = get(svc.origin() + "/a");
  withEmpty.method = "POST";
  withEmpty.body = "";
  Request without = withEmpty;
  without.body.reset();
  ASSERT_TRUE(client.fetch(withEmpty, 10).first);
  ASSERT_TRUE(client.fetch(without, 10).first);
  auto reqs = svc.requests();
  ASSERT_EQ(reqs.size(), 2u);
  EXPECT_EQ(reqs[0].header("Content-Length"), "0");
  EXPECT_EQ(reqs[1].header("Content-Length"), "0");
  EXPECT_EQ(reqs[1].body, "");
  // A GET without a body states no length at all; headers go out in order,
  // an empty value included.
  RawServer raw({.bytes = "HTTP/1.1 204 No Content\r\n\r\n"});
  Request g = get(raw.origin() + "/g");
  g.headers = {{"X-Empty", ""}, {"B", "2"}, {"A", "1"}};
  ASSERT_TRUE(client.fetch(g, 10).first);
  ASSERT_EQ(raw.received().size(), 1u);
  EXPECT_EQ(raw.received()[0], "GET /g HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(raw.port()) +
                                   "\r\nX-Empty:\r\nB: 2\r\nA: 1\r\n\r\n");
}

TEST(Http, TimeLimitEndsASlowExchange) {
  FakeService svc;
  svc.on("GET", "/slow", Reply{.body = "late", .delay = 5s});
  Client client({.timeout = 300ms});
  auto [res, failure] = client.fetch(get(svc.origin() + "/slow"), 100);
  EXPECT_FALSE(res);
  EXPECT_EQ(failure, Failure::Transport);
  // The same limit bounds a body that never ends.
  RawServer raw({.bytes = "HTTP/1.1 200 OK\r\nContent-Length: 100\r\n\r\npartial", .hold = true});
  auto [res2, failure2] = client.fetch(get(raw.origin() + "/"), 1000);
  EXPECT_FALSE(res2);
  EXPECT_EQ(failure2, Failure::Transport);
}

TEST(Http, RedirectsAreRefusedAndNeverFollowed) {
  FakeService svc;
  for (int status : {301, 302, 303, 307, 308}) {
    const std::string path = "/r" + std::to_string(status);
    svc.on("POST", path, Reply{.status = status, .body = "moved", .headers = {{"Location", svc.origin() + "/target"}}});
    Client client;
    Request req = get(svc.origin() + path);
    req.method = "POST";
    req.body = "{}";
    bool headSeen = false, bodySeen = false;
    auto [out, failure] = client.exchange(req, {.onHead = [&](const ResponseHead&) { return headSeen = true; },
                                                .onBody = [&](std::string_view) { return bodySeen = true; }});
    EXPECT_FALSE(out) << status;
    EXPECT_EQ(failure, Failure::Redirect) << status;
    EXPECT_FALSE(headSeen);
    EXPECT_FALSE(bodySeen);
    auto [res, failure2] = client.fetch(req, 100);
    EXPECT_FALSE(res);
    EXPECT_EQ(failure2, Failure::Redirect);
  }
  EXPECT_EQ(svc.count("POST", "/target"), 0u);
  EXPECT_EQ(svc.count("GET", "/target"), 0u);
  // Without a Location there is nothing to follow: an ordinary answer.
  svc.on("GET", "/noloc", Reply{.status = 302, .body = "x"});
  auto [res, failure] = Client().fetch(get(svc.origin() + "/noloc"), 100);
  ASSERT_TRUE(res);
  EXPECT_EQ(res->head.status, 302);
}

TEST(Http, FetchReadsUpToTheLimit) {
  FakeService svc;
  svc.on("GET", "/exact", Reply{.body = std::string(1000, 'a')});
  svc.on("GET", "/over", Reply{.body = std::string(1001, 'a')});
  Client client;
  auto [exact, f1] = client.fetch(get(svc.origin() + "/exact"), 1000);
  ASSERT_TRUE(exact);
  EXPECT_FALSE(exact->overLimit);
  EXPECT_EQ(exact->body.size(), 1000u);
  auto [over, f2] = client.fetch(get(svc.origin() + "/over"), 1000);
  ASSERT_TRUE(over);
  EXPECT_TRUE(over->overLimit);
  EXPECT_EQ(over->body, std::string(1000, 'a'));
  auto [zero, f3] = client.fetch(get(svc.origin() + "/over"), 0);
  ASSERT_TRUE(zero);
  EXPECT_TRUE(zero->overLimit);
  EXPECT_EQ(zero->body, "");
}

TEST(Http, ChunkedBodyHasNoDeclaredLength) {
  FakeService svc;
  svc.on("GET", "/chunked", Reply{.body = std::string(10000, 'c'), .chunked = true});
  Client client;
  auto [all, f1] = client.fetch(get(svc.origin() + "/chunked"), 10000);
  ASSERT_TRUE(all);
  EXPECT_FALSE(all->head.contentLength);
  EXPECT_EQ(all->body, std::string(10000, 'c'));
  EXPECT_FALSE(all->overLimit);
  auto [cut, f2] = client.fetch(get(svc.origin() + "/chunked"), 9999);
  ASSERT_TRUE(cut);
  EXPECT_TRUE(cut->overLimit);
  EXPECT_EQ(cut->body.size(), 9999u);
}

TEST(Http, FetchStopsReadingAnEndlessBody) {
  // An answer without a declared length that is much longer than the limit
  // and then never ends: fetch returns once the limit has been passed.
  RawServer raw({.bytes = "HTTP/1.1 200 OK\r\nConnection: close\r\n\r\n" + std::string(256 * 1024, 'z'), .hold = true});
  Client client({.timeout = 20s});
  auto [res, failure] = client.fetch(get(raw.origin() + "/"), 10);
  ASSERT_TRUE(res);
  EXPECT_TRUE(res->overLimit);
  EXPECT_EQ(res->body, std::string(10, 'z'));
  EXPECT_FALSE(res->head.contentLength);
}

TEST(Http, HeadHandlerCanDeclineTheBody) {
  FakeService svc;
  svc.on("GET", "/big", Reply{.body = std::string(5000, 'q')});
  Client client;
  int heads = 0, chunks = 0;
  auto [out, failure] = client.exchange(get(svc.origin() + "/big"), {.onHead =
                                                                         [&](const ResponseHead& h) {
                                                                           ++heads;
                                                                           EXPECT_EQ(h.contentLength, 5000u);
                                                                           return false;
                                                                         },
                                                                     .onBody =
                                                                         [&](std::string_view) {
                                                                           ++chunks;
                                                                           return true;
                                                                         }});
  ASSERT_TRUE(out);
  EXPECT_FALSE(out->bodyRead);
  EXPECT_EQ(out->head.status, 200);
  EXPECT_EQ(heads, 1);
  EXPECT_EQ(chunks, 0);

  auto [res, f2] = client.fetch(get(svc.origin() + "/big"), 10, [](const ResponseHead& h) { return h.status != 200; });
  ASSERT_TRUE(res);
  EXPECT_EQ(res->body, "");
  EXPECT_FALSE(res->overLimit);
}

TEST(Http, StreamsTheBodyAfterExactlyOneHead) {
  FakeService svc;
  std::string body;
  for (int i = 0; i < 200000; ++i) body.push_back(static_cast<char>('a' + i % 26));
  svc.on("GET", "/stream", Reply{.body = body});
  svc.on("GET", "/empty", Reply{.status = 204, .contentType = ""});
  Client client;
  for (const char* path : {"/stream", "/empty"}) {
    int heads = 0;
    bool bodyBeforeHead = false;
    std::string got;
    auto [out, failure] = client.exchange(get(svc.origin() + path), {.onHead =
                                                                         [&](const ResponseHead&) {
                                                                           ++heads;
                                                                           return true;
                                                                         },
                                                                     .onBody =
                                                                         [&](std::string_view c) {
                                                                           bodyBeforeHead |= heads == 0;
                                                                           got.append(c);
                                                                           return true;
                                                                         }});
    ASSERT_TRUE(out) << path;
    EXPECT_TRUE(out->bodyRead);
    EXPECT_EQ(heads, 1) << path;
    EXPECT_FALSE(bodyBeforeHead);
    EXPECT_EQ(got, std::string(path) == "/stream" ? body : "");
  }
  // A body handler that says stop aborts the exchange.
  auto [out, failure] = client.exchange(get(svc.origin() + "/stream"),
                                        {.onHead = {}, .onBody = [](std::string_view) { return false; }});
  EXPECT_FALSE(out);
  EXPECT_EQ(failure, Failure::Aborted);
}

TEST(Http, PostToADroppedConnectionIsSentOnce) {
  RawServer raw({});  // reads the request, then closes without an answer
  Client client({.timeout = 10s});
  Request req = get(raw.origin() + "/send");
  req.method = "POST";
  req.headers = {{"Idempotency-Key", "k1"}};
  req.body = "{\"n\":1}";
  auto [res, failure] = client.fetch(req, 100);
  EXPECT_FALSE(res);
  EXPECT_EQ(failure, Failure::Transport);
  auto got = raw.received();
  ASSERT_EQ(got.size(), 1u);
  EXPECT_TRUE(got[0].starts_with("POST /send HTTP/1.1\r\n")) << got[0];
  EXPECT_TRUE(got[0].ends_with("\r\n\r\n{\"n\":1}")) << got[0];
}

TEST(Http, MisbehavingPeersFail) {
  const std::pair<const char*, std::string> peers[] = {
      {"short body", "HTTP/1.1 200 OK\r\nContent-Length: 10\r\n\r\nabc"},
      {"garbage", "garbage\r\n\r\n"},
      {"cut head", "HTTP/1.1 200 OK\r\nContent-Le"},
  };
  for (const auto& [name, bytes] : peers) {
    RawServer raw({.bytes = bytes});
    auto [res, failure] = Client({.timeout = 10s}).fetch(get(raw.origin() + "/"), 100);
    EXPECT_FALSE(res) << name;
    EXPECT_EQ(failure, Failure::Transport) << name;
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
    auto [res, failure] = client.fetch(get(u), 100);
    EXPECT_FALSE(res) << u;
    EXPECT_EQ(failure, Failure::Transport) << u;
  }
}

TEST(Http, CertificatesAreChecked) {
  test::SelfSignedTlsServer tls;
  Request req = get(tls.origin() + "/");
  req.method = "POST";
  req.body = "{}";
  auto [res, failure] = Client({.timeout = 10s}).fetch(req, 100);
  EXPECT_FALSE(res);
  EXPECT_EQ(failure, Failure::Transport);
  EXPECT_EQ(tls.requests(), 0u);
  EXPECT_TRUE(tls.answersWithoutCertificateCheck());
  EXPECT_EQ(tls.requests(), 1u);
}

class ScopedEnv {
 public:
  ScopedEnv(const char* name, const char* value) : name_(name) {
    if (const char* old = std::getenv(name)) old_ = old;
    if (value) {
      setenv(name, value, 1);
    } else {
      unsetenv(name);
    }
  }
  ~ScopedEnv() {
    if (old_) {
      setenv(name_.c_str(), old_->c_str(), 1);
    } else {
      unsetenv(name_.c_str());
    }
  }

 private:
  std::string name_;
  std::optional<std::string> old_;
};

TEST(Http, NoProxyIgnoresTheEnvironment) {
  FakeService target, proxy;
  target.on("GET", "/direct", Reply{.body = "direct"});
  // 0.0.0.0 reaches this host without counting as a loopback name, so the
  // environment's proxy applies unless the client refuses proxies.
  const std::string u = "http://0.0.0.0:" + std::to_string(target.port()) + "/direct";
  ScopedEnv p1("http_proxy", proxy.origin().c_str());
  ScopedEnv p2("no_proxy", nullptr);
  ScopedEnv p3("NO_PROXY", nullptr);

  auto [viaProxy, f1] = Client({.timeout = 5s}).fetch(get(u), 100);
  ASSERT_TRUE(viaProxy);
  EXPECT_EQ(proxy.requests().size(), 1u);

  auto [direct, f2] = Client({.timeout = 5s, .noProxy = true}).fetch(get(u), 100);
  ASSERT_TRUE(direct);
  EXPECT_EQ(direct->body, "direct");
  EXPECT_EQ(proxy.requests().size(), 1u);
  EXPECT_EQ(target.count("GET", "/direct"), 1u);

  // Loopback names never go through a proxy.
  auto [loop, f3] = Client({.timeout = 5s}).fetch(get(target.origin() + "/direct"), 100);
  ASSERT_TRUE(loop);
  EXPECT_EQ(proxy.requests().size(), 1u);
}

}  // namespace
}  // namespace qel::http
