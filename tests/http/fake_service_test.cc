// The loopback fake that every end-to-end test relies on.
#include "support/fake_service.h"

#include <gtest/gtest.h>

#include <thread>

#include "http/http.h"

namespace qel::test {
namespace {

using Answer = std::pair<long, std::string>;

// Sends one request through the real client with a 1 MiB body limit and returns the status and
// body, or -1 and "" when the fetch fails.
Answer call(const FakeService& svc, const std::string& method, const std::string& target,
                                  std::optional<std::string> body = std::nullopt) {
  http::Request req;
  req.method = method;
  req.url = svc.origin() + target;
  req.body = std::move(body);
  auto res = http::Client().fetch(req, 1 << 20);
  if (!res) return {-1, ""};
  return {res->head.status, res->body};
}

// Replies for one method and path queue up, and the third call gets the last one again; count
// covers the three POSTs to /q, while requests also keeps the two 404 calls.
TEST(FakeService, ScriptedRepliesAreUsedInOrderAndTheLastRepeats) {
  FakeService svc;
  svc.on("POST", "/q", Reply{.status = 500, .body = "first"});
  svc.on("POST", "/q", Reply{.status = 200, .body = "second"});
  EXPECT_EQ(call(svc, "POST", "/q", "a"), Answer(500, "first"));
  EXPECT_EQ(call(svc, "POST", "/q", "b"), Answer(200, "second"));
  EXPECT_EQ(call(svc, "POST", "/q", "c"), Answer(200, "second"));
  // Method and exact path both matter; anything unscripted is a bare 404.
  EXPECT_EQ(call(svc, "GET", "/q"), Answer(404, ""));
  EXPECT_EQ(call(svc, "POST", "/q/"), Answer(404, ""));
  EXPECT_EQ(svc.count("POST", "/q"), 3u);
  auto reqs = svc.requests();
  ASSERT_EQ(reqs.size(), 5u);
  EXPECT_EQ(reqs[0].body, "a");
  EXPECT_EQ(reqs[2].body, "c");
}

// cutOff declares a body and then closes early, so the fetch fails as BodyUnreadable but still
// reports the 200 it received.
TEST(FakeService, CutOffDropsTheConnectionShortOfTheDeclaredLength) {
  FakeService svc;
  svc.on("GET", "/c", Reply{.body = "abc", .cutOff = true});
  http::Request req;
  req.url = svc.origin() + "/c";
  auto res = http::Client().fetch(req, 1000);
  ASSERT_FALSE(res);
  EXPECT_EQ(res.error().kind, http::Failure::BodyUnreadable);
  EXPECT_EQ(res.error().status, 200);
}

TEST(FakeService, HandlerSeesTheRequestAsSent) {
  FakeService svc;
  // The handler answers from the recorded request: the query arrives undecoded, with the + kept,
  // and header lookup ignores case, since X-Probe is found as x-probe.
  svc.on("GET", "/api/items/a%2Fb", [](const RecordedRequest& r) {
    return Reply{.status = 200, .body = r.query + "|" + r.header("x-probe"), .contentType = "text/plain"};
  });
  http::Request req;
  req.url = svc.origin() + "/api/items/a%2Fb?limit=5&x=a+b";
  req.headers = {{"X-Probe", "yes"}};
  auto res = http::Client().fetch(req, 100);
  ASSERT_TRUE(res);
  EXPECT_EQ(res->head.status, 200);
  EXPECT_EQ(res->body, "limit=5&x=a+b|yes");
  EXPECT_EQ(res->head.header("Content-Type"), "text/plain");
  auto reqs = svc.requests();
  ASSERT_EQ(reqs.size(), 1u);
  EXPECT_EQ(reqs[0].path, "/api/items/a%2Fb");  // escaping kept
}

// Forty requests from four threads must all be counted, so the record has to hold up under
// concurrent connections.
TEST(FakeService, RecordsConcurrentRequests) {
  FakeService svc;
  svc.on("POST", "/n", Reply{.status = 204, .contentType = ""});
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t)
    threads.emplace_back([&] {
      for (int i = 0; i < 10; ++i) call(svc, "POST", "/n", "x");
    });
  for (auto& t : threads) t.join();
  EXPECT_EQ(svc.count("POST", "/n"), 40u);
}

}  // namespace
}  // namespace qel::test
