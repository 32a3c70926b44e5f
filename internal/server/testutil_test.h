// Helpers of the server tests: an in-memory response writer and a small
// blocking HTTP/1.1 client over real sockets.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <mutex>
#include <stdexcept>
#include <thread>
#include <vector>

#include "internal/json/json.h"
#include "internal/server/listener.h"

#include "internal/server/http.h"
#include "internal/testutil/deadline.h"

namespace orvanel::server::testing {

class MemoryWriter : public ResponseWriter {
 public:
  Headers& Header() override { return header; }
  void WriteHeader(int s) override {
    if (wrote) return;
    wrote = true;
    status = s;
  }
  base::Result<size_t> Write(std::string_view d) override {
    if (!wrote) WriteHeader(200);
    body += d;
    return d.size();
  }
  Headers header;
  int status = 0;
  bool wrote = false;
  std::string body;
};

inline Request MakeRequest(std::string method, std::string target) {
  Request r;
  r.method = std::move(method);
  r.target = target;
  size_t q = target.find('?');
  r.raw_path = target.substr(0, q);
  if (q != std::string::npos) r.raw_query = target.substr(q + 1);
  r.path = *Unescape(r.raw_path, false);
  r.remote_addr = "192.0.2.10:4321";
  return r;
}

// A connected TCP socket to "ip:port" (IPv4 loopback in these tests).
inline int Dial(const std::string& addr) {
  size_t colon = addr.rfind(':');
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_port = htons(static_cast<uint16_t>(std::stoi(addr.substr(colon + 1))));
  ::inet_pton(AF_INET, addr.substr(0, colon).c_str(), &sa.sin_addr);
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  if (::connect(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0) {
    ::close(fd);
    return -1;
  }
  int one = 1;
  ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  return fd;
}

inline bool SendAll(int fd, std::string_view data) {
  while (!data.empty()) {
    ssize_t n = ::send(fd, data.data(), data.size(), MSG_NOSIGNAL);
    if (n <= 0) return false;
    data.remove_prefix(static_cast<size_t>(n));
  }
  return true;
}

// Reads until the peer closes or timeout passes; "" on nothing. closed, when
// given, tells the two apart.
inline std::string ReadUntilClose(int fd, std::chrono::milliseconds timeout = testutil::kWait,
                                  bool* closed = nullptr) {
  std::string out;
  auto until = std::chrono::steady_clock::now() + timeout;
  char buf[8192];
  if (closed) *closed = false;
  for (;;) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - std::chrono::steady_clock::now());
    if (left.count() <= 0) break;
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) break;
    ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n <= 0) {
      if (closed) *closed = true;
      break;
    }
    out.append(buf, static_cast<size_t>(n));
  }
  return out;
}

struct Response {
  int status = 0;
  std::string head;
  std::string body;
  bool ok = false;
  std::string Header(std::string_view name) const {
    std::string lower_head;
    for (char c : head) lower_head += static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    std::string key = "\r\n";
    for (char c : name) key += static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    key += ": ";
    size_t i = lower_head.find(key);
    if (i == std::string::npos) return "";
    size_t start = i + key.size();
    return head.substr(start, head.find("\r\n", start) - start);
  }
};

// The response body as JSON; null when it does not parse.
inline json::Value Body(const Response& r) {
  auto v = json::Parse(r.body);
  return v ? std::move(*v) : json::Value();
}

// A string member of v, or "<absent>" when missing or not a string, so a
// test's expectation can tell an empty string from no string.
inline std::string Str(const json::Value& v, std::string_view key) {
  const auto* m = v.Find(key);
  return m && m->is_string() ? m->AsString() : std::string("<absent>");
}

// Reads one response (Content-Length bodies) from fd.
inline Response ReadResponse(int fd, std::chrono::milliseconds timeout = testutil::kWait, bool head_only = false) {
  Response r;
  std::string data;
  auto until = std::chrono::steady_clock::now() + timeout;
  char buf[8192];
  size_t need = std::string::npos;
  for (;;) {
    size_t end = data.find("\r\n\r\n");
    if (end != std::string::npos && need == std::string::npos) {
      r.head = data.substr(0, end);
      r.status = std::stoi(r.head.substr(9, 3));
      std::string cl = r.Header("Content-Length");
      need = end + 4 + (head_only || cl.empty() ? 0 : std::stoul(cl));
    }
    if (need != std::string::npos && data.size() >= need) {
      r.body = data.substr(r.head.size() + 4, need - r.head.size() - 4);
      r.ok = true;
      return r;
    }
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - std::chrono::steady_clock::now());
    if (left.count() <= 0) return r;
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) return r;
    ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n <= 0) return r;
    data.append(buf, static_cast<size_t>(n));
  }
}

// How many of the connections have something to read (an answer, or the
// server's close) at this moment. Asked right after another request was
// answered: requests that held the workers it needed would have answered
// first, whatever the machine's pace.
inline int Answered(const std::vector<int>& fds) {
  std::vector<pollfd> ps;
  for (int fd : fds) ps.push_back({fd, POLLIN, 0});
  if (::poll(ps.data(), ps.size(), 0) < 0) return -1;
  int n = 0;
  for (const pollfd& p : ps) n += (p.revents & (POLLIN | POLLHUP | POLLERR)) != 0;
  return n;
}

inline Response Get(const std::string& addr, const std::string& target, const std::string& extra = "") {
  int fd = Dial(addr);
  if (fd < 0) return {};
  SendAll(fd, "GET " + target + " HTTP/1.1\r\nHost: test\r\n" + extra + "Connection: close\r\n\r\n");
  Response r = ReadResponse(fd);
  ::close(fd);
  return r;
}

// A TCP relay in front of the ClickHouse stand-in that can be cut, so that
// the engine sees its ClickHouse stop answering.
class Relay {
 public:
  explicit Relay(const std::string& target) : target_(target) {
    auto l = Listener::Listen("127.0.0.1:0");
    if (!l) throw std::runtime_error(l.error().message());
    addr_ = l->Addr();
    listen_fd_ = l->Release();
    accept_ = std::thread([this] {
      for (;;) {
        int c = ::accept(listen_fd_, nullptr, nullptr);
        if (c < 0) return;
        std::lock_guard lock(mu_);
        int u = cut_ ? -1 : Dial(target_);
        if (u < 0) {
          ::close(c);
          continue;
        }
        fds_.push_back(c);
        fds_.push_back(u);
        pumps_.emplace_back([c, u] { Pump(c, u); });
        pumps_.emplace_back([c, u] { Pump(u, c); });
      }
    });
  }
  ~Relay() {
    Cut();
    ::shutdown(listen_fd_, SHUT_RDWR);
    ::close(listen_fd_);
    accept_.join();
    for (auto& t : pumps_) t.join();
  }
  const std::string& addr() const { return addr_; }
  // Connections in flight are cut, new ones closed at once.
  void Cut() {
    std::lock_guard lock(mu_);
    cut_ = true;
    for (int fd : fds_) ::shutdown(fd, SHUT_RDWR);
  }
  void Resume() {
    std::lock_guard lock(mu_);
    cut_ = false;
  }

 private:
  static void Pump(int from, int to) {
    char buf[16384];
    for (;;) {
      ssize_t n = ::recv(from, buf, sizeof buf, 0);
      if (n <= 0 || !SendAll(to, std::string_view(buf, static_cast<size_t>(n)))) break;
    }
    ::shutdown(to, SHUT_RDWR);
  }
  std::string target_, addr_;
  int listen_fd_ = -1;
  std::thread accept_;
  std::mutex mu_;
  bool cut_ = false;                // guarded by mu_
  std::vector<int> fds_;            // guarded by mu_
  std::vector<std::thread> pumps_;  // guarded by mu_
};

}  // namespace orvanel::server::testing
