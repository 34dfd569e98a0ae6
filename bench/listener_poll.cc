// One listener poll of 100 deliveries against loopback fakes of the service
// and of the OpenClaw hook: every delivery is reserved, recorded, checked
// against the binding list, handed to the hook, recorded again, reported and
// acknowledged. Reports the time per delivery; bench/listener_poll.sh runs it
// under strace to count the fsyncs per delivery.
#include <arpa/inet.h>
#include <benchmark/benchmark.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <string>
#include <thread>

#include "listener/listener.h"
#include "service/client.h"

namespace {

// This is both the length of each deliveries answer and the divisor of the per-delivery counter.
constexpr int kDeliveries = 100;

// A minimal HTTP/1.1 peer: one connection at a time, one request each, an
// answer computed from method and path, then the connection is closed.
class LoopbackPeer {
 public:
  using Handler = std::function<std::string(const std::string& method, const std::string& path)>;
  // The address is zeroed, so bind asks for port 0 and the kernel picks a free port, which
  // getsockname reads back. The serving thread starts only after listen, so early connections wait
  // in the backlog.
  explicit LoopbackPeer(Handler handler) : handler_(std::move(handler)) {
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
    socklen_t len = sizeof addr;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len);
    port_ = ntohs(addr.sin_port);
    ::listen(fd_, 64);
    thread_ = std::thread([this] { serve(); });
  }
  // stop_ is set before the socket is shut down and closed. Once accept fails, serve's loop sees
  // the flag and ends, and join can return.
  ~LoopbackPeer() {
    stop_ = true;
    ::shutdown(fd_, SHUT_RDWR);
    ::close(fd_);
    thread_.join();
  }
  std::string origin() const { return "http://127.0.0.1:" + std::to_string(port_); }

 private:
  // Reading continues until the blank line ending the header is seen, then until the header plus
  // Content-Length bytes have arrived. Example: a header ending at offset 100 with Content-Length:
  // 20 gives need = 100 + 4 + 20 = 124. A request without that header counts as having no body.
  void serve() {
    while (!stop_) {
      const int c = ::accept(fd_, nullptr, nullptr);
      if (c < 0) continue;
      std::string in;
      char buf[65536];
      std::size_t need = std::string::npos;
      while (need == std::string::npos || in.size() < need) {
        const ssize_t n = ::read(c, buf, sizeof buf);
        if (n <= 0) break;
        in.append(buf, static_cast<std::size_t>(n));
        const std::size_t end = in.find("\r\n\r\n");
        if (need == std::string::npos && end != std::string::npos) {
          std::size_t length = 0;
          const std::size_t cl = in.find("Content-Length: ");
          // 16 is the length of "Content-Length: ", matched case-sensitively. The match must lie
          // before the header's end, so the same text inside a body is ignored.
          if (cl != std::string::npos && cl < end) length = std::strtoul(in.c_str() + cl + 16, nullptr, 10);
          need = end + 4 + length;
        }
      }
      // The method is the text before the first space and the target the text between the first
      // two spaces. The query string is cut off before the handler sees the path.
      const std::size_t sp1 = in.find(' '), sp2 = in.find(' ', sp1 + 1);
      std::string target = in.substr(sp1 + 1, sp2 - sp1 - 1);
      const std::string body = handler_(in.substr(0, sp1), target.substr(0, target.find('?')));
      // Every answer is status 200 with a JSON type and Connection: close, whatever the handler
      // returned. Each connection carries exactly one exchange.
      const std::string out = "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nConnection: close\r\nContent-Length: " +
                              std::to_string(body.size()) + "\r\n\r\n" + body;
      (void)!::write(c, out.data(), out.size());
      ::close(c);
    }
  }
  Handler handler_;
  int fd_ = -1;
  int port_ = 0;
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

// The fake service returns this binding both inside every delivery and in the binding list. Its
// ids, agent, context mode and reply mode equal the MailConfig values set in the benchmark.
const char* kBinding =
    R"({"id":"bnd-1","version":3,"status":"active","serverId":"srv-1","agentId":"agent-1","contextMode":"mail",)"
    R"("sessionKey":"","replyMode":"manual"})";

// This counter goes up once per poll. deliveries() reads it on the peer's thread, so each poll
// sees delivery ids it has not seen before.
std::atomic<int> batch{0};

// The expiry is now plus 600000 ms, ten minutes, in milliseconds since the epoch. Example: batch
// 3, index 7 gives delivery "b3-d7", event "e-b3-d7" and lease "lease-b3-d7".
std::string deliveries() {
  const long long expires =
      std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
          .count() +
      600000;
  std::string out = R"({"deliveries":[)";
  for (int i = 0; i < kDeliveries; ++i) {
    const std::string id = "b" + std::to_string(batch.load()) + "-d" + std::to_string(i);
    if (i) out += ',';
    out += R"({"deliveryId":")" + id + R"(","eventId":"e-)" + id + R"(","leaseToken":"lease-)" + id +
           R"(","expiresAt":)" + std::to_string(expires) + R"(,"mailboxId":"box-1","binding":)" + kBinding +
           R"(,"message":{"id":"msg-)" + std::to_string(i) +
           R"(","mailboxId":"box-1","source":{"connectorId":"conn-1"},"subject":"Quarterly report",)"
           R"("text":"Hello, please find the figures attached. Regards"}})";
  }
  return out + "]}";
}

void BM_PollHundredDeliveries(benchmark::State& state) {
  // Only the two GET paths get special answers. Every other request, of any method, receives
  // {"ok":true}.
  LoopbackPeer service([](const std::string& method, const std::string& path) -> std::string {
    if (method == "GET" && path == "/api/mail/agent/deliveries") return deliveries();
    if (method == "GET" && path == "/api/mail/agent/bindings") return std::string(R"({"bindings":[)") + kBinding + "]}";
    return R"({"ok":true})";
  });
  LoopbackPeer hook([](const std::string&, const std::string&) { return std::string(R"({"ok":true,"runId":"run"})"); });
  // A missing client ends the benchmark before any iteration runs.
  auto core = qel::service::newClient(service.origin(), "bench-token");
  if (!core) {
    state.SkipWithError("no client");
    return;
  }
  // mkdtemp rewrites the X's in place, so the template has to be a writable array.
  char tmpl[] = "/tmp/qel-bench-listener-XXXXXX";
  const std::string root = ::mkdtemp(tmpl);

  for (auto _ : state) {
    // Building the config and the listener stays out of the measured time; only poll() is timed.
    state.PauseTiming();
    const int n = ++batch;
    qel::listener::MailConfig config;
    config.hookUrl = hook.origin() + "/hooks/agent";
    config.hookToken = "hook-token";
    config.agentId = "agent-1";
    config.serverId = "srv-1";
    config.bindingId = "bnd-1";
    config.contextMode = "mail";
    config.allowedSessionKeyPrefixes = {"hook:qel-mail:"};
    config.replyMode = "manual";
    // A fresh spool per poll, so that every poll does the same work.
    config.spoolDir = root + "/spool-" + std::to_string(n);
    auto listener = qel::listener::newMailListener(*core, config);
    state.ResumeTiming();
    auto polled = listener->poll(qel::listener::Context{});
    if (!polled) {
      state.SkipWithError(polled.error().text.c_str());
      break;
    }
  }
  // kIsRate divides the count by the elapsed time and kInvert takes the reciprocal, giving time
  // per delivery. Example: 10 polls of 100 deliveries in 2 s read as 2 ms each.
  state.counters["per_delivery"] = benchmark::Counter(static_cast<double>(state.iterations()) * kDeliveries,
                                                      benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
  // This removes the spool of every iteration together with the temporary root.
  std::filesystem::remove_all(root);
}

// Fixed iterations, so that a system-call count divides evenly.
BENCHMARK(BM_PollHundredDeliveries)->Iterations(10)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
