/*
 * Runs a loopback HTTP server on a background thread and sends every request of six methods
 * through Impl::handle. handle copies the request into a RecordedRequest and, under the mutex,
 * records it. It then picks a scripted reply or handler by exact method and path, else the
 * fallback handler, else 404. Handlers run outside the lock. A reply delay waits on a condition
 * variable that the destructor signals, so shutdown does not sit out the delay. The scripting
 * methods and the accessors share that one mutex with the server thread.
 */
#include "fake/fake_service.h"

#include <httplib.h>

#include <condition_variable>
#include <map>
#include <mutex>
#include <stdexcept>
#include <thread>

namespace qel::fake {

namespace {

// This is a byte-wise ASCII case-insensitive compare; strings of different lengths are never
// equal.
bool equalFold(const std::string& a, const std::string& b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i)
    if (std::tolower(static_cast<unsigned char>(a[i])) != std::tolower(static_cast<unsigned char>(b[i]))) return false;
  return true;
}

}  // namespace

// Headers are searched in the order they were recorded. An absent header and one with an empty
// value both give "".
std::string RecordedRequest::header(const std::string& name) const {
  for (const auto& [n, v] : headers)
    if (equalFold(n, name)) return v;
  return "";
}

struct FakeService::Impl {
  httplib::Server server;
  std::thread thread;
  int port = 0;

  mutable std::mutex mutex;
  std::condition_variable stopping;
  bool stopped = false;
  std::vector<RecordedRequest> requests;
  struct Route {
    std::vector<Reply> replies;  // used in order, the last one repeats
    std::size_t next = 0;
    Handler handler;
  };
  // Routes are keyed by method and the path exactly as sent, still escaped and without the query.
  // So "/a%20b" and "/a b" are distinct routes.
  std::map<std::pair<std::string, std::string>, Route> routes;
  Handler fallback;
  // When false, requests() stays empty and count() is always zero.
  bool record = true;

  void handle(const httplib::Request& req, httplib::Response& res) {
    RecordedRequest rec;
    rec.method = req.method;
    // The path as it came on the wire, so that tests see the escaping.
    const std::string& target = req.target;
    const std::size_t q = target.find('?');
    // With no '?', substr(0, npos) keeps the whole target. Only the first '?' splits: "/a?b?c"
    // gives path "/a" and query "b?c".
    rec.path = target.substr(0, q);
    if (q != std::string::npos) rec.query = target.substr(q + 1);
    for (const auto& [n, v] : req.headers) rec.headers.emplace_back(n, v);
    rec.body = req.body;
    for (const auto& [name, file] : req.files) rec.files.push_back({name, file.filename, file.content_type, file.content});

    // The empty content type means an unmatched request with no fallback gets 404 with a body and
    // no Content-Type.
    Reply reply;
    reply.status = 404;
    reply.contentType.clear();
    Handler handler;
    {
      std::lock_guard lock(mutex);
      // The request is recorded before its answer is chosen or delayed. A test can see it while a
      // delayed reply is still pending.
      if (record) requests.push_back(rec);
      auto it = routes.find({rec.method, rec.path});
      if (it != routes.end()) {
        Route& route = it->second;
        if (route.handler) {
          handler = route.handler;
        } else if (!route.replies.empty()) {
          // With replies A and B, next goes 0, 1, 2 and stops at 2, and min clamps the index to 1.
          // Calls are answered A, B, B, B.
          reply = route.replies[std::min(route.next, route.replies.size() - 1)];
          if (route.next < route.replies.size()) ++route.next;
        }
      } else if (fallback) {
        handler = fallback;
      }
    }
    // The handler runs without the lock, so it may call requests(), count() or on() without
    // deadlocking.
    if (handler) reply = handler(rec);
    if (reply.delay.count() > 0) {
      std::unique_lock lock(mutex);
      // This waits for the full delay unless the destructor sets stopped first.
      stopping.wait_for(lock, reply.delay, [&] { return stopped; });
    }
    res.status = reply.status;
    for (const auto& [n, v] : reply.headers) res.set_header(n, v);
    if (reply.chunked) {
      auto body = std::make_shared<std::string>(std::move(reply.body));
      res.set_chunked_content_provider(reply.contentType.empty() ? "application/octet-stream" : reply.contentType,
                                       [body](std::size_t offset, httplib::DataSink& sink) {
                                         // Each call sends up to 4096 bytes from offset. Once
                                         // offset reaches the size it calls done(); an empty body
                                         // ends at once.
                                         const std::size_t n = std::min<std::size_t>(body->size() - offset, 4096);
                                         if (n > 0) return sink.write(body->data() + offset, n);
                                         sink.done();
                                         return true;
                                       });
    } else if (reply.cutOff) {
      auto body = std::make_shared<std::string>(std::move(reply.body));
      // The declared length is 100 bytes over the body. The provider sends the rest of the body
      // once; the next call has offset >= size and returns false, which drops the connection.
      res.set_content_provider(body->size() + 100, reply.contentType.empty() ? "application/octet-stream" : reply.contentType,
                               [body](std::size_t offset, std::size_t, httplib::DataSink& sink) {
                                 // Failing once the body is out drops the connection short of its length.
                                 return offset < body->size() && sink.write(body->data() + offset, body->size() - offset);
                               });
    } else if (!reply.contentType.empty()) {
      // set_content also sets the Content-Type header. The else branch sends the body with none.
      res.set_content(reply.body, reply.contentType.c_str());
    } else {
      res.body = reply.body;
    }
  }
};

FakeService::FakeService() : FakeService(ServerOptions{}) {}

// One lambda is registered for every method with the pattern ".*". It captures Impl by reference,
// which stays at one address inside impl_.
FakeService::FakeService(ServerOptions options) : impl_(std::make_unique<Impl>()) {
  Impl& impl = *impl_;
  impl.record = options.record;
  auto h = [&impl](const httplib::Request& req, httplib::Response& res) { impl.handle(req, res); };
  impl.server.Get(".*", h);
  impl.server.Post(".*", h);
  impl.server.Put(".*", h);
  impl.server.Patch(".*", h);
  impl.server.Delete(".*", h);
  impl.server.Options(".*", h);
  if (options.port > 0) {
    // bind_to_port only reports success, so failure is mapped to -1. bind_to_any_port returns the
    // chosen port or a non-positive value.
    impl.port = impl.server.bind_to_port("127.0.0.1", options.port) ? options.port : -1;
  } else {
    impl.port = impl.server.bind_to_any_port("127.0.0.1");
  }
  if (impl.port <= 0) throw std::runtime_error("fake service cannot bind a loopback port");
  // The constructor spins until the server is running, so a request sent right after construction
  // is served.
  impl.thread = std::thread([&impl] { impl.server.listen_after_bind(); });
  while (!impl.server.is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
}

// stopped is set and waiters woken before server.stop(), so a handler in a reply delay returns
// promptly and the join does not wait it out.
FakeService::~FakeService() {
  {
    std::lock_guard lock(impl_->mutex);
    impl_->stopped = true;
  }
  impl_->stopping.notify_all();
  impl_->server.stop();
  if (impl_->thread.joinable()) impl_->thread.join();
}

int FakeService::port() const { return impl_->port; }

std::string FakeService::origin() const { return "http://127.0.0.1:" + std::to_string(impl_->port); }

// Adding a reply clears any handler. next is not reset: if [A] has been served twice, next is 1,
// so a new B is the next answer.
void FakeService::on(const std::string& method, const std::string& path, Reply reply) {
  std::lock_guard lock(impl_->mutex);
  auto& route = impl_->routes[{method, path}];
  route.handler = nullptr;
  route.replies.push_back(std::move(reply));
}

// Setting a handler discards the scripted replies and their position.
void FakeService::on(const std::string& method, const std::string& path, Handler handler) {
  std::lock_guard lock(impl_->mutex);
  auto& route = impl_->routes[{method, path}];
  route.replies.clear();
  route.next = 0;
  route.handler = std::move(handler);
}

void FakeService::otherwise(Handler handler) {
  std::lock_guard lock(impl_->mutex);
  impl_->fallback = std::move(handler);
}

// Returns a copy taken under the lock, safe to read while the server keeps running.
std::vector<RecordedRequest> FakeService::requests() const {
  std::lock_guard lock(impl_->mutex);
  return impl_->requests;
}

// Matches exact method and path, ignoring the query. It is zero whenever recording is off.
std::size_t FakeService::count(const std::string& method, const std::string& path) const {
  std::lock_guard lock(impl_->mutex);
  std::size_t n = 0;
  for (const auto& r : impl_->requests)
    if (r.method == method && r.path == path) ++n;
  return n;
}

}  // namespace qel::fake
