// A loopback HTTP/1.1 peer for the advisory tests, standing in for the OSV
// API and the KEV and EPSS feeds: a thread per connection (so concurrent
// fetches are seen as such), one request per connection, request bodies
// read by Content-Length, and every request recorded.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <functional>
#include <list>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "internal/egress/urls.h"

namespace orvanel::vuln::testing {

struct Req {
  std::string method, target, body;
  std::vector<std::pair<std::string, std::string>> headers;
  std::string Header(std::string_view name) const {
    for (const auto& [k, v] : headers) {
      if (egress::EqualFoldASCII(k, name)) return v;
    }
    return "";
  }
};

struct Reply {
  int status = 200;
  std::string body;
  std::string type = "application/json";
};

class Peer {
 public:
  using Handler = std::function<Reply(const Req&)>;
  explicit Peer(Handler h) : handler_(std::move(h)) {
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    int one = 1;
    setsockopt(fd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a);
    socklen_t len = sizeof a;
    getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
    port_ = ntohs(a.sin_port);
    ::listen(fd_, 64);
    accept_ = std::thread([this] { Loop(); });
  }
  ~Peer() {
    stop_ = true;
    accept_.join();
    for (auto& t : conns_) t.join();
    ::close(fd_);
  }
  Peer(const Peer&) = delete;
  Peer& operator=(const Peer&) = delete;

  std::string base() const { return "http://127.0.0.1:" + std::to_string(port_); }
  std::vector<Req> requests() {
    std::lock_guard l(mu_);
    return reqs_;
  }
  // The most requests that were being answered at one time.
  int peak() const { return peak_; }

 private:
  void Loop() {
    while (!stop_) {
      pollfd p{fd_, POLLIN, 0};
      if (poll(&p, 1, 20) <= 0) continue;
      int c = ::accept(fd_, nullptr, nullptr);
      if (c < 0) continue;
      conns_.emplace_back([this, c] {
        Serve(c);
        ::close(c);
      });
    }
  }
  static bool readMore(int c, std::string* in) {
    pollfd p{c, POLLIN, 0};
    if (poll(&p, 1, 5000) <= 0) return false;
    char buf[65536];
    ssize_t n = ::read(c, buf, sizeof buf);
    if (n <= 0) return false;
    in->append(buf, static_cast<size_t>(n));
    return true;
  }
  void Serve(int c) {
    std::string in;
    while (in.find("\r\n\r\n") == std::string::npos) {
      if (!readMore(c, &in)) return;
    }
    Req r;
    size_t end = in.find("\r\n\r\n");
    std::string head = in.substr(0, end);
    size_t eol = head.find("\r\n");
    std::string line = head.substr(0, eol);
    size_t sp1 = line.find(' '), sp2 = line.rfind(' ');
    r.method = line.substr(0, sp1);
    r.target = line.substr(sp1 + 1, sp2 - sp1 - 1);
    size_t pos = eol == std::string::npos ? head.size() : eol + 2;
    while (pos < head.size()) {
      size_t e = head.find("\r\n", pos);
      if (e == std::string::npos) e = head.size();
      std::string h = head.substr(pos, e - pos);
      size_t colon = h.find(':');
      if (colon != std::string::npos) {
        size_t v = h.find_first_not_of(' ', colon + 1);
        r.headers.emplace_back(h.substr(0, colon), v == std::string::npos ? "" : h.substr(v));
      }
      pos = e + 2;
    }
    size_t want = 0;
    if (auto cl = r.Header("Content-Length"); !cl.empty()) want = std::stoul(cl);
    r.body = in.substr(end + 4);
    while (r.body.size() < want) {
      if (!readMore(c, &r.body)) return;
    }
    {
      std::lock_guard l(mu_);
      reqs_.push_back(r);
    }
    int now = ++busy_;
    for (int seen = peak_; now > seen && !peak_.compare_exchange_weak(seen, now);) {
    }
    Reply rep = handler_(r);
    --busy_;
    std::string out = "HTTP/1.1 " + std::to_string(rep.status) + " X\r\nContent-Type: " + rep.type +
                      "\r\nContent-Length: " + std::to_string(rep.body.size()) + "\r\nConnection: close\r\n\r\n" +
                      rep.body;
    for (size_t off = 0; off < out.size();) {
      ssize_t n = ::write(c, out.data() + off, out.size() - off);
      if (n <= 0) return;
      off += static_cast<size_t>(n);
    }
  }

  Handler handler_;
  int fd_ = -1;
  int port_ = 0;
  std::atomic<bool> stop_{false};
  std::thread accept_;
  std::list<std::thread> conns_;  // joined at the end; only the accept thread adds
  std::mutex mu_;
  std::vector<Req> reqs_;  // guarded by mu_
  std::atomic<int> busy_{0};
  std::atomic<int> peak_{0};
};

}  // namespace orvanel::vuln::testing
