// A TCP relay on 127.0.0.1 in front of a port that holds each piece a client
// sends for a while before it passes it on: a server that answers every
// request late, as a loaded host or one with a large state does, over real
// sockets. The answers go back as they come.
//
//   testutil::SlowRelay slow(standin.port(), std::chrono::milliseconds(800));
//   ch::Client::Open(fmt::format("http://u:pw@127.0.0.1:{}", slow.port()), "");
#pragma once

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <mutex>
#include <thread>
#include <vector>

#include "internal/testutil/testutil.h"

namespace orvanel::testutil {

class SlowRelay {
 public:
  SlowRelay(uint16_t backend, std::chrono::milliseconds hold) : backend_(backend), hold_(hold) {
    if (listening_.ok()) accepter_ = std::thread([this] { accept(); });
  }
  ~SlowRelay() {
    stop_ = true;
    listening_.Shutdown();
    if (accepter_.joinable()) accepter_.join();
    {
      std::lock_guard lock(mu_);
      for (int fd : fds_) ::shutdown(fd, SHUT_RDWR);
    }
    for (auto& t : pipes_) t.join();
    for (int fd : fds_) ::close(fd);
  }
  SlowRelay(const SlowRelay&) = delete;
  SlowRelay& operator=(const SlowRelay&) = delete;

  // 0 when the listener could not be made.
  uint16_t port() const { return listening_.ok() ? static_cast<uint16_t>(listening_.port()) : 0; }

 private:
  void accept() {
    while (!stop_) {
      int client = ::accept4(listening_.fd(), nullptr, nullptr, SOCK_CLOEXEC);
      if (client < 0) continue;
      int server = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
      sockaddr_in a = Loopback(backend_);
      if (::connect(server, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
        ::close(server);
        ::close(client);
        continue;
      }
      std::lock_guard lock(mu_);
      fds_.push_back(client);
      fds_.push_back(server);
      pipes_.emplace_back([this, client, server] { pass(client, server, hold_); });
      pipes_.emplace_back([this, client, server] { pass(server, client, std::chrono::milliseconds(0)); });
    }
  }
  // Copies from to to until either side ends, holding each piece first.
  void pass(int from, int to, std::chrono::milliseconds hold) {
    char buf[64 * 1024];
    for (;;) {
      ssize_t n = ::recv(from, buf, sizeof buf, 0);
      if (n <= 0) break;
      if (hold.count() > 0) std::this_thread::sleep_for(hold);
      for (ssize_t sent = 0; sent < n;) {
        ssize_t w = ::send(to, buf + sent, static_cast<size_t>(n - sent), MSG_NOSIGNAL);
        if (w <= 0) {
          n = -1;
          break;
        }
        sent += w;
      }
      if (n < 0) break;
    }
    ::shutdown(to, SHUT_WR);
    ::shutdown(from, SHUT_RD);
  }

  const uint16_t backend_;
  const std::chrono::milliseconds hold_;
  Listening listening_{"127.0.0.1", 0, 64};
  std::atomic<bool> stop_{false};
  std::thread accepter_;
  std::mutex mu_;
  std::vector<int> fds_;             // guarded by mu_; closed at the end
  std::vector<std::thread> pipes_;  // guarded by mu_ while the accepter runs
};

}  // namespace orvanel::testutil
