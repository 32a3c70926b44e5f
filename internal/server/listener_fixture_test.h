// What the listener's tests share: a server on a real listener (the HTTP
// core alone, or the engine's whole server), a handler that greets, a count
// of the process's threads, a self-signed certificate, and a client that
// keeps its connection, plain or over TLS.
#pragma once

#include <poll.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <future>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <thread>

#include <gtest/gtest.h>
#include <openssl/ssl.h>

#include "internal/json/json.h"
#include "internal/server/listener.h"
#include "internal/server/server.h"
#include "internal/server/testutil_test.h"

namespace orvanel::server::testing {

using namespace std::chrono_literals;

struct Running {
  std::unique_ptr<HTTPServer> srv;
  std::thread t;
  std::string addr;

  explicit Running(HTTPServerOptions opts) {
    auto l = Listener::Listen("127.0.0.1:0");
    EXPECT_TRUE(l);
    addr = l->Addr();
    srv = std::make_unique<HTTPServer>(std::move(opts));
    t = std::thread([this, l = std::move(*l)]() mutable { (void)srv->Serve(std::move(l)); });
  }
  ~Running() {
    (void)srv->Shutdown(2s);
    t.join();
  }
};

inline void Hello(ResponseWriter& w, Request& r) {
  w.Header().Set("Content-Type", "text/plain");
  (void)w.Write("hello " + r.path);
}

inline int Threads() {
  std::ifstream f("/proc/self/status");
  std::string line;
  while (std::getline(f, line)) {
    if (line.starts_with("Threads:")) return std::stoi(line.substr(8));
  }
  return -1;
}

struct Engine {
  std::shared_ptr<logx::MemorySink> sink = std::make_shared<logx::MemorySink>();
  std::unique_ptr<Server> srv;
  base::Context ctx = base::Context::Background();
  base::Context::CancelFunc cancel;
  std::future<base::Status> served;
  std::string addr;
  // How many GET /slow/{ms} have begun their sleep.
  std::shared_ptr<std::atomic<int>> slow_started = std::make_shared<std::atomic<int>>(0);

  // short wait: the server's own shutdown budget, which the shutdown tests set, not a wait of the test
  explicit Engine(Config cfg = {}, std::chrono::nanoseconds budget = 5s) {
    cfg.Logger = std::make_shared<logx::Logger>(sink, true, logx::Level::kInfo);
    srv = std::make_unique<Server>(std::move(cfg));
    srv->shutdown_budget = budget;
    EXPECT_TRUE(srv->Public("GET /slow/{ms}", "test", [started = slow_started](ResponseWriter& w, Request& r) {
      ++*started;
      std::this_thread::sleep_for(std::chrono::milliseconds(std::stoi(r.PathValue("ms"))));
      (void)w.Write("done");
    }));
    EXPECT_TRUE(srv->Public("GET /api/boom", "test", [](ResponseWriter&, Request&) -> void {
      throw std::logic_error("boom");
    }));
    EXPECT_TRUE(srv->Public("/api/", "the JSON 404", [](ResponseWriter& w, Request& r) {
      json::Value v = json::Value::NewObject();
      v.Set("error", "no endpoint answers " + r.method + " " + r.path);
      writeJSON(w, 404, std::move(v));
    }));
    EXPECT_TRUE(srv->Public("/", "the 404", NotFound));
    auto [c, cancel_fn] = base::Context::Background().WithCancel();
    ctx = c;
    cancel = cancel_fn;
  }
  void Start(const std::string& cert = "", const std::string& key = "") {
    auto l = Listener::Listen("127.0.0.1:0");
    ASSERT_TRUE(l);
    addr = l->Addr();
    served = std::async(std::launch::async, [this, l = std::move(*l), cert, key]() mutable {
      return srv->Serve(ctx, std::move(l), cert, key);
    });
  }
  ~Engine() {
    if (cancel) cancel();
    if (served.valid()) served.wait();
  }
};

// A self-signed certificate for localhost as dir/cert.pem and dir/key.pem;
// false when openssl cannot make one.
inline bool MakeCertificate(const std::string& dir) {
  std::string cmd = "cd " + dir +
                    " && openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -days 2 -subj "
                    "/CN=localhost -keyout key.pem -out cert.pem >/dev/null 2>&1";
  return std::system(cmd.c_str()) == 0;
}

// One connection the client keeps open, plain or over TLS.
class KeptConn {
 public:
  KeptConn(const std::string& addr, SSL_CTX* tls) : fd_(Dial(addr)) {
    if (!tls || fd_ < 0) return;
    ssl_ = SSL_new(tls);
    SSL_set_fd(ssl_, fd_);
    if (SSL_connect(ssl_) != 1) {
      ::close(fd_);
      fd_ = -1;
    }
  }
  ~KeptConn() {
    if (ssl_) SSL_free(ssl_);
    if (fd_ >= 0) ::close(fd_);
  }
  bool Open() const { return fd_ >= 0; }
  bool Send(std::string_view data) {
    if (!ssl_) return SendAll(fd_, data);
    return SSL_write(ssl_, data.data(), static_cast<int>(data.size())) == static_cast<int>(data.size());
  }
  // The next bytes; empty when the server closed or nothing came in time.
  std::string Recv(std::chrono::milliseconds timeout = testutil::kWait) {
    char buf[8192];
    if (!ssl_ || SSL_pending(ssl_) == 0) {
      pollfd p{fd_, POLLIN, 0};
      if (::poll(&p, 1, static_cast<int>(timeout.count())) <= 0) return "";
    }
    int n = ssl_ ? SSL_read(ssl_, buf, sizeof buf) : static_cast<int>(::recv(fd_, buf, sizeof buf, 0));
    return n > 0 ? std::string(buf, static_cast<size_t>(n)) : "";
  }
  // Reads one answer whole: its head, then its body by Content-Length or
  // chunked framing (decoded); false when it is cut or late.
  bool ReadAnswer(std::string& head, std::string& body, std::chrono::milliseconds timeout = testutil::kWait) {
    auto until = std::chrono::steady_clock::now() + timeout;
    auto more = [&] {
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - std::chrono::steady_clock::now());
      if (left.count() <= 0) return false;
      std::string got = Recv(left);
      if (got.empty()) return false;
      pending_ += got;
      return true;
    };
    size_t end;
    while ((end = pending_.find("\r\n\r\n")) == std::string::npos) {
      if (!more()) return false;
    }
    head = pending_.substr(0, end);
    pending_.erase(0, end + 4);
    body.clear();
    testing::Response r;
    r.head = head;
    if (std::string cl = r.Header("Content-Length"); !cl.empty()) {
      size_t n = std::stoul(cl);
      while (pending_.size() < n) {
        if (more()) continue;
        body = std::move(pending_);  // what came, for the failure's message
        return false;
      }
      body = pending_.substr(0, n);
      pending_.erase(0, n);
      return true;
    }
    if (r.Header("Transfer-Encoding") != "chunked") return false;
    for (;;) {
      size_t eol;
      while ((eol = pending_.find("\r\n")) == std::string::npos) {
        if (!more()) return false;
      }
      size_t n = std::stoul(pending_.substr(0, eol), nullptr, 16);
      while (pending_.size() < eol + 2 + n + 2) {
        if (!more()) return false;
      }
      body.append(pending_, eol + 2, n);
      pending_.erase(0, eol + 2 + n + 2);
      if (n == 0) return true;
    }
  }
  // Sends a GET and reads until its answer's body ends as expected.
  bool Get(const std::string& path, const std::string& body) {
    if (!Send("GET " + path + " HTTP/1.1\r\nHost: x\r\n\r\n")) return false;
    std::string got;
    while (!got.ends_with("\r\n\r\n" + body)) {
      std::string more = Recv();
      if (more.empty()) return false;
      got += more;
    }
    return true;
  }
  // When the server closed (bytes that come meanwhile end it too); none
  // when it was still open after wait.
  std::optional<std::chrono::steady_clock::time_point> WhenClosed(
      std::chrono::milliseconds wait = testutil::kWait) {
    if (!ssl_ || SSL_pending(ssl_) == 0) {
      pollfd p{fd_, POLLIN, 0};
      if (::poll(&p, 1, static_cast<int>(wait.count())) <= 0) return std::nullopt;
    }
    return std::chrono::steady_clock::now();
  }

 private:
  int fd_;
  SSL* ssl_ = nullptr;
  std::string pending_;  // read past the last answer
};

}  // namespace orvanel::server::testing
