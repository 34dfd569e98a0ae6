#include <winsock2.h>
#include <ws2tcpip.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <mutex>
#include <stdexcept>
#include <thread>

#include "support/raw_server.h"

namespace qel::test {

namespace {

std::size_t declaredLength(const std::string& head) {
  std::size_t pos = 0;
  while ((pos = head.find("\r\n", pos)) != std::string::npos) {
    pos += 2;
    const std::size_t end = head.find("\r\n", pos);
    std::string line = head.substr(pos, end == std::string::npos ? std::string::npos : end - pos);
    const std::size_t colon = line.find(':');
    if (colon == std::string::npos) continue;
    std::string name = line.substr(0, colon);
    for (auto& c : name) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    if (name == "content-length") return std::strtoul(line.c_str() + colon + 1, nullptr, 10);
  }
  return 0;
}

// Winsock has no pipe to wake a waiting thread with: waits are sliced, and
// each slice looks at the stop flag.
constexpr auto kSlice = std::chrono::milliseconds(50);

}  // namespace

struct RawServer::Impl {
  RawReply reply;
  SOCKET listenSocket = INVALID_SOCKET;
  int port = 0;
  std::atomic<bool> stop{false};
  std::thread thread;
  mutable std::mutex mutex;
  std::vector<std::string> received;
  std::vector<SOCKET> held;

  // Waits for s to be readable; false when the server is ending or the wait ran out.
  bool waitReadable(SOCKET s, std::chrono::milliseconds limit) {
    const auto until = std::chrono::steady_clock::now() + limit;
    while (!stop.load()) {
      fd_set set;
      FD_ZERO(&set);
      FD_SET(s, &set);
      timeval tv{0, static_cast<long>(std::chrono::microseconds(kSlice).count())};
      const int n = ::select(0, &set, nullptr, nullptr, &tv);
      if (n > 0) return true;
      if (n < 0 || std::chrono::steady_clock::now() >= until) return false;
    }
    return false;
  }

  void serve(SOCKET s) {
    std::string data;
    std::size_t need = std::string::npos;
    char buf[4096];
    while (true) {
      if (need == std::string::npos) {
        const std::size_t end = data.find("\r\n\r\n");
        if (end != std::string::npos) need = end + 4 + declaredLength(data.substr(0, end + 2));
      }
      if (need != std::string::npos && data.size() >= need) break;
      if (!waitReadable(s, std::chrono::seconds(5))) break;
      const int n = ::recv(s, buf, sizeof buf, 0);
      if (n <= 0) break;
      data.append(buf, static_cast<std::size_t>(n));
    }
    {
      std::lock_guard lock(mutex);
      received.push_back(data);
    }
    const auto wakeAt = std::chrono::steady_clock::now() + reply.delay;
    while (!stop.load() && std::chrono::steady_clock::now() < wakeAt) std::this_thread::sleep_for(kSlice);
    std::size_t off = 0;
    while (off < reply.bytes.size()) {
      const int n = ::send(s, reply.bytes.data() + off, static_cast<int>(reply.bytes.size() - off), 0);
      if (n <= 0) break;
      off += static_cast<std::size_t>(n);
    }
    if (reply.hold) {
      std::lock_guard lock(mutex);
      held.push_back(s);
    } else {
      ::shutdown(s, SD_SEND);
      ::closesocket(s);
    }
  }

  void loop() {
    while (!stop.load()) {
      if (!waitReadable(listenSocket, std::chrono::hours(1))) continue;
      const SOCKET s = ::accept(listenSocket, nullptr, nullptr);
      if (s == INVALID_SOCKET) continue;
      serve(s);
    }
  }
};

RawServer::RawServer(RawReply reply) : impl_(std::make_unique<Impl>()) {
  static const bool winsock = [] {
    WSADATA data;
    return ::WSAStartup(MAKEWORD(2, 2), &data) == 0;
  }();
  Impl& impl = *impl_;
  impl.reply = std::move(reply);
  impl.listenSocket = winsock ? ::socket(AF_INET, SOCK_STREAM, IPPROTO_TCP) : INVALID_SOCKET;
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = 0;
  int len = sizeof addr;
  if (impl.listenSocket == INVALID_SOCKET ||
      ::bind(impl.listenSocket, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
      ::listen(impl.listenSocket, 16) != 0 ||
      ::getsockname(impl.listenSocket, reinterpret_cast<sockaddr*>(&addr), &len) != 0)
    throw std::runtime_error("raw server cannot listen on loopback");
  impl.port = ntohs(addr.sin_port);
  impl.thread = std::thread([&impl] { impl.loop(); });
}

RawServer::~RawServer() {
  impl_->stop.store(true);
  if (impl_->thread.joinable()) impl_->thread.join();
  for (SOCKET s : impl_->held) ::closesocket(s);
  ::closesocket(impl_->listenSocket);
}

int RawServer::port() const { return impl_->port; }

std::string RawServer::origin() const { return "http://127.0.0.1:" + std::to_string(impl_->port); }

std::size_t RawServer::connections() const {
  std::lock_guard lock(impl_->mutex);
  return impl_->received.size();
}

std::vector<std::string> RawServer::received() const {
  std::lock_guard lock(impl_->mutex);
  return impl_->received;
}

}  // namespace qel::test
