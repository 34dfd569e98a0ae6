/*
 * Exercises the HTTP client against loopback test servers: a scripted fake service, a raw server
 * that records the exact request bytes, and a self-signed TLS server. The tests cover what goes on
 * the wire, how fetch enforces its body limit and the client's time limit, and how exchange gives
 * the head once before any body chunk and lets either handler stop. They also cover certificate
 * checking, the redacted debug trace, and the choice between an environment proxy and a direct
 * connection. Each test builds its own servers and Client; ScopedEnv changes process variables
 * only for the length of its test.
 */
#include "http/http.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <cstdlib>

#include "common/trace.h"
#include "support/fake_service.h"
#include "support/in_process.h"
#include "support/raw_server.h"
#include "support/tls_server.h"

namespace qel::http {
namespace {

using namespace std::chrono_literals;
using test::FakeService;
using test::RawServer;
using test::Reply;

// Leaves the method unset, which goes out as GET, as the raw server's record shows; callers change
// it afterwards when needed.
Request get(const std::string& url) {
  Request r;
  r.url = url;
  return r;
}

// The 1024 limit bounds only the received body, 11 bytes here, and not the 2 MiB that is sent.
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
  // A NUL byte inside the body shows that it is sent by length, not as a C string.
  body[5] = '\0';
  req.body = body;
  auto res = client.fetch(req, 1024);
  ASSERT_TRUE(res);
  EXPECT_EQ(res->head.status, 201);
  // Header names are matched without regard to case, and a missing header reads as "".
  EXPECT_EQ(res->head.header("x-answer"), "42");
  // The reply set no content type, and the fake answers with application/json.
  EXPECT_EQ(res->head.header("Content-Type"), "application/json");
  EXPECT_EQ(res->head.header("Missing"), "");
  EXPECT_EQ(res->head.contentLength, 11u);
  EXPECT_EQ(res->body, "{\"ok\":true}");
  EXPECT_TRUE(res->bodyRead);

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
  // Once the fake's own entries are dropped, exactly these three names remain, so the client added
  // no header beyond what the caller gave and what the transfer needs.
  EXPECT_EQ(names, (std::vector<std::string>{"Authorization", "Content-Length", "Host"}));
  EXPECT_EQ(reqs[0].header("Authorization"), "Bearer t");
}

TEST(Http, EmptyBodyIsSentWithZeroLengthAndNoBodyWithout) {
  FakeService svc;
  svc.on("POST", "/a", Reply{.status = 204, .contentType = ""});
  Client client;
  Request withEmpty = get(svc.origin() + "/a");
  withEmpty.method = "POST";
  // On a POST, an empty body and no body both reach the fake with Content-Length 0.
  withEmpty.body = "";
  Request without = withEmpty;
  without.body.reset();
  ASSERT_TRUE(client.fetch(withEmpty, 10));
  ASSERT_TRUE(client.fetch(without, 10));
  auto reqs = svc.requests();
  ASSERT_EQ(reqs.size(), 2u);
  EXPECT_EQ(reqs[0].header("Content-Length"), "0");
  EXPECT_EQ(reqs[1].header("Content-Length"), "0");
  EXPECT_EQ(reqs[1].body, "");
  // A GET without a body states no length at all; headers go out in order,
  // an empty value included.
  RawServer raw({.bytes = "HTTP/1.1 204 No Content\r\n\r\n"});
  // The raw record shows the GET with no Content-Length, the headers in the caller's order, and an
  // empty value written as "X-Empty:" with no space.
  Request g = get(raw.origin() + "/g");
  g.headers = {{"X-Empty", ""}, {"B", "2"}, {"A", "1"}};
  ASSERT_TRUE(client.fetch(g, 10));
  ASSERT_EQ(raw.received().size(), 1u);
  EXPECT_EQ(raw.received()[0], "GET /g HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(raw.port()) +
                                   "\r\nX-Empty:\r\nB: 2\r\nA: 1\r\n\r\n");
}

// The 300 ms limit ends the exchange before the reply delayed by 5 s, so no status was seen:
// status 0 and answered() false, unlike an over-limit failure.
TEST(Http, TimeLimitEndsASlowExchange) {
  FakeService svc;
  svc.on("GET", "/slow", Reply{.body = "late", .delay = 5s});
  Client client({.timeout = 300ms});
  auto res = client.fetch(get(svc.origin() + "/slow"), 100);
  ASSERT_FALSE(res);
  EXPECT_EQ(res.error().kind, Failure::Transport);
  EXPECT_EQ(res.error().status, 0);
  EXPECT_FALSE(res.error().answered());
}

// A body of exactly the limit is accepted, and one byte more fails as OverLimit with the 200
// already known; a limit of 0 also refuses the 1001 bytes, so 0 is a real bound and not
// "unlimited".
TEST(Http, FetchReadsUpToTheLimit) {
  FakeService svc;
  svc.on("GET", "/exact", Reply{.body = std::string(1000, 'a')});
  svc.on("GET", "/over", Reply{.body = std::string(1001, 'a')});
  Client client;
  auto exact = client.fetch(get(svc.origin() + "/exact"), 1000);
  ASSERT_TRUE(exact);
  EXPECT_EQ(exact->body, std::string(1000, 'a'));
  for (std::size_t limit : {1000, 0}) {
    auto over = client.fetch(get(svc.origin() + "/over"), limit);
    ASSERT_FALSE(over) << limit;
    EXPECT_EQ(over.error().kind, Failure::OverLimit) << limit;
    EXPECT_EQ(over.error().status, 200);
    EXPECT_TRUE(over.error().answered());
  }
}

// A chunked reply declares no length, so the limit is enforced on the bytes read: 10000 fits a
// limit of 10000, but not one of 9999.
TEST(Http, ChunkedBodyHasNoDeclaredLength) {
  FakeService svc;
  svc.on("GET", "/chunked", Reply{.body = std::string(10000, 'c'), .chunked = true});
  Client client;
  auto all = client.fetch(get(svc.origin() + "/chunked"), 10000);
  ASSERT_TRUE(all);
  EXPECT_FALSE(all->head.contentLength);
  EXPECT_EQ(all->body, std::string(10000, 'c'));
  auto cut = client.fetch(get(svc.origin() + "/chunked"), 9999);
  ASSERT_FALSE(cut);
  EXPECT_EQ(cut.error().kind, Failure::OverLimit);
}

// onHead returning false ends the exchange successfully after the head: no chunk is delivered and
// bodyRead stays false, though the declared 5000 was already visible to the handler.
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

  // The third argument of fetch decides in the same way: a 200 makes it return false, so the
  // 5000-byte body is never read and the limit of 10 is never reached.
  auto res = client.fetch(get(svc.origin() + "/big"), 10, [](const ResponseHead& h) { return h.status != 200; });
  ASSERT_TRUE(res);
  EXPECT_EQ(res->head.status, 200);
  EXPECT_EQ(res->body, "");
  EXPECT_FALSE(res->bodyRead);
}

// 200000 bytes makes the body arrive in many chunks, while the 204 reply shows that a bodiless
// answer still calls onHead once and ends with bodyRead true.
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
                                                                           // Records whether any chunk came before onHead ran.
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
  // Unlike a declined head, a body handler that stops counts as a failure, reported as Aborted
  // with no result.
  EXPECT_FALSE(out);
  EXPECT_EQ(failure, Failure::Aborted);
}

// The self-signed certificate must fail verification before any request is sent;
// answersWithoutCertificateCheck then shows that the server was reachable and answering, so the
// refusal came from the certificate check.
TEST(Http, CertificatesAreChecked) {
  test::SelfSignedTlsServer tls;
  Request req = get(tls.origin() + "/");
  req.method = "POST";
  req.body = "{}";
  auto res = Client({.timeout = 10s}).fetch(req, 100);
  ASSERT_FALSE(res);
  EXPECT_EQ(res.error().kind, Failure::Transport);
  EXPECT_EQ(tls.requests(), 0u);
  EXPECT_TRUE(tls.answersWithoutCertificateCheck());
  EXPECT_EQ(tls.requests(), 1u);
}

// The trace of an exchange names what happened without a header value, a
// body, a query value (other than a binding ID) or a redirect's path.
TEST(Http, TraceDescribesEachExchangeWithoutItsSecrets) {
  FakeService svc;
  svc.on("POST", "/api/x", Reply{.status = 201, .body = R"({"value":"s3cret-answer"})"});
  svc.on("GET", "/moved",
         Reply{.status = 302, .headers = {{"Location", "https://elsewhere.example:8443/cb?code=s3cret-code"}}});
  svc.on("GET", "/elsewhere", Reply{.status = 307, .headers = {{"Location", "//other.example/cb?code=s3cret-code"}}});
  svc.on("GET", "/big", Reply{.body = "0123456789"});
  svc.on("GET", "/slow", Reply{.body = "late", .delay = 2s});
  // closed takes the origin of a service destroyed at the end of the block, so connecting to it is
  // refused, seen as libcurl error 7.
  std::string closed;
  {
    FakeService gone;
    closed = gone.origin();
  }
  struct Case {
    const char* name;
    Request request;
    std::size_t limit;
    std::chrono::milliseconds timeout;
    std::string line;  // the whole trace line, without the time, which varies
  };
  // In the trace, bindingId keeps its value, query and note are redacted, and the valueless flag
  // stays; the 24 bytes sent are the body's length, and the content type appears without its
  // charset parameter.
  Request post = get(svc.origin() + "/api/x?bindingId=bnd-1&query=s3cret-query&flag&note=a%20b");
  post.method = "POST";
  post.headers = {{"Authorization", "Bearer s3cret-token"}, {"Content-Type", "application/json; charset=utf-8"}};
  post.body = R"({"value":"s3cret-value"})";
  // For redirects, only the scheme, host and port of Location are traced, and the scheme-relative
  // //other.example is shown with http, the scheme of the request.
  const Case cases[] = {
      {"answered", post, 100, 5s,
       "http POST " + svc.origin() +
           "/api/x?bindingId=bnd-1&query=[redacted]&flag&note=[redacted]: 201, sent 24 bytes (application/json), "
           "received 25 bytes (application/json), <t>"},
      {"redirect", get(svc.origin() + "/moved"), 100, 5s,
       "http GET " + svc.origin() + "/moved: 302, sent 0 bytes, received 0 bytes, <t>; redirect to "
                                    "https://elsewhere.example:8443 refused"},
      {"scheme-relative redirect", get(svc.origin() + "/elsewhere"), 100, 5s,
       "http GET " + svc.origin() + "/elsewhere: 307, sent 0 bytes, received 0 bytes, <t>; redirect to "
                                    "http://other.example refused"},
      {"over the bound", get(svc.origin() + "/big"), 4, 5s,
       "http GET " + svc.origin() + "/big: 200, sent 0 bytes, received 10 bytes (application/json), <t>; body over "
                                    "its bound of 4 bytes"},
      {"refused connection", get(closed + "/api/x"), 100, 5s,
       "http GET " + closed + "/api/x: sent 0 bytes, <t>; failed: libcurl error 7: "},
      {"time limit", get(svc.origin() + "/slow"), 100, 200ms,
       "http GET " + svc.origin() + "/slow: sent 0 bytes, <t>; failed: libcurl error 28: "},
  };
  // The session is given QEL_DEBUG=1 and err, and its trace lines end up in err.
  const test::FixedEnvironment env(std::vector<std::pair<std::string, std::string>>{{"QEL_DEBUG", "1"}});
  for (const auto& c : cases) {
    io::StringWriter err;
    {
      // The session covers one fetch only, so err holds just that exchange's line once the block
      // ends.
      const trace::Session session(env, err);
      (void)Client({.timeout = c.timeout}).fetch(c.request, c.limit);
    }
    // The time ("12 ms") is the one varying part of a line.
    std::string line = err.text;
    // For example, with "received 0 bytes, 12 ms; redirect", digits walks back from " ms" over 2
    // and 1, and the replace turns "12 ms" into "<t>".
    const std::size_t ms = line.find(" ms");
    ASSERT_NE(ms, std::string::npos) << c.name << ": " << err.text;
    std::size_t digits = ms;
    while (digits > 0 && std::isdigit(static_cast<unsigned char>(line[digits - 1]))) --digits;
    line.replace(digits, ms + 3 - digits, "<t>");
    // starts_with leaves out whatever follows the libcurl error number, so libcurl's message
    // wording is not compared.
    EXPECT_TRUE(line.starts_with("qel debug: " + c.line)) << c.name << ": " << line;
    // A single newline means the exchange produced exactly one trace line.
    EXPECT_EQ(std::count(line.begin(), line.end(), '\n'), 1) << c.name << ": " << line;
    // No secret marker may appear anywhere in the line, whether it came from a header, the body,
    // the query or a redirect.
    EXPECT_EQ(line.find("s3cret"), std::string::npos) << c.name << ": " << line;
  }
}

// Sets a variable, or unsets it when given null, for the object's lifetime, and on destruction
// restores the earlier value or leaves the variable unset again.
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

  auto viaProxy = Client({.timeout = 5s}).fetch(get(u), 100);
  ASSERT_TRUE(viaProxy);
  // The proxy fake has no routes and answers 404, which fetch still returns as a result; what
  // counts is that the proxy, not the target, received the request.
  EXPECT_EQ(proxy.requests().size(), 1u);

  auto direct = Client({.timeout = 5s, .noProxy = true}).fetch(get(u), 100);
  ASSERT_TRUE(direct);
  EXPECT_EQ(direct->body, "direct");
  // The proxy's count stays at 1, and the target's single request came from the direct fetch
  // alone.
  EXPECT_EQ(proxy.requests().size(), 1u);
  EXPECT_EQ(target.count("GET", "/direct"), 1u);

  // Loopback names never go through a proxy.
  auto loop = Client({.timeout = 5s}).fetch(get(target.origin() + "/direct"), 100);
  ASSERT_TRUE(loop);
  // The count is still 1, so this fetch went straight to the target without noProxy.
  EXPECT_EQ(proxy.requests().size(), 1u);
}

}  // namespace
}  // namespace qel::http
