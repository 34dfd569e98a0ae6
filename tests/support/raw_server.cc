#include "support/raw_server.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <mutex>
#include <stdexcept>
#include <thread>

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

}  // namespace

struct RawServer::Impl {
  RawReply reply;
  int listenFd = -1;
  int wake[2] = {-1, -1};
  int port = 0;
  std::thread thread;
  mutable std::mutex mutex;
  std::vector<std::string> received;
  std::vector<int> held;

  // Waits for fd to be readable; false when the server is ending or the wait ran out.
  bool waitReadable(int fd, int timeoutMs) {
    pollfd fds[2] = {{fd, POLLIN, 0}, {wake[0], POLLIN, 0}};
    const int n = poll(fds, 2, timeoutMs);
    return n > 0 && !(fds[1].revents & POLLIN) && (fds[0].revents & (POLLIN | POLLHUP | POLLERR));
  }
  bool ending() {
    pollfd p{wake[0], POLLIN, 0};
    return poll(&p, 1, 0) > 0;
  }

  void serve(int fd) {
    std::string data;
    std::size_t need = std::string::npos;
    char buf[4096];
    while (true) {
      if (need == std::string::npos) {
        const std::size_t end = data.find("\r\n\r\n");
        if (end != std::string::npos) need = end + 4 + declaredLength(data.substr(0, end + 2));
      }
      if (need != std::string::npos && data.size() >= need) break;
      if (!waitReadable(fd, 5000)) break;
      const ssize_t n = read(fd, buf, sizeof buf);
      if (n <= 0) break;
      data.append(buf, static_cast<std::size_t>(n));
    }
    {
      std::lock_guard lock(mutex);
      received.push_back(data);
    }
    if (reply.delay.count() > 0) {
      pollfd p{wake[0], POLLIN, 0};
      poll(&p, 1, static_cast<int>(reply.delay.count()));
    }
    std::size_t off = 0;
    while (off < reply.bytes.size()) {
      const ssize_t n = send(fd, reply.bytes.data() + off, reply.bytes.size() - off, MSG_NOSIGNAL);
      if (n <= 0) break;
      off += static_cast<std::size_t>(n);
    }
    if (reply.hold) {
      std::lock_guard lock(mutex);
      held.push_back(fd);
    } else {
      close(fd);
    }
  }

  void loop() {
    while (true) {
      if (!waitReadable(listenFd, -1)) {
        if (ending()) return;
        continue;
      }
      const int fd = accept4(listenFd, nullptr, nullptr, SOCK_CLOEXEC);
      if (fd < 0) continue;
      serve(fd);
    }
  }
};

RawServer::RawServer(RawReply reply) : impl_(std::make_unique<Impl>()) {
  Impl& impl = *impl_;
  impl.reply = std::move(reply);
  if (pipe2(impl.wake, O_CLOEXEC) != 0) throw std::runtime_error("pipe");
  impl.listenFd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = 0;
  socklen_t len = sizeof addr;
  if (impl.listenFd < 0 || bind(impl.listenFd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
      listen(impl.listenFd, 16) != 0 || getsockname(impl.listenFd, reinterpret_cast<sockaddr*>(&addr), &len) != 0)
    throw std::runtime_error("raw server cannot listen on loopback");
  impl.port = ntohs(addr.sin_port);
  impl.thread = std::thread([&impl] { impl.loop(); });
}

RawServer::~RawServer() {
  const char c = 'x';
  (void)!write(impl_->wake[1], &c, 1);
  if (impl_->thread.joinable()) impl_->thread.join();
  for (int fd : impl_->held) close(fd);
  close(impl_->listenFd);
  close(impl_->wake[0]);
  close(impl_->wake[1]);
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
