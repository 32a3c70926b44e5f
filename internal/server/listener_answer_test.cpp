#include "internal/server/listener.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <fstream>
#include <iostream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/ssl.hpp>
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <openssl/ssl.h>

#include "internal/server/listener_fixture_test.h"
#include "internal/server/testutil_test.h"
#include "internal/testutil/testutil.h"
#include "internal/testutil/deadline.h"

namespace orvanel::server {
namespace {

using namespace std::chrono_literals;
using testing::Dial;
using testing::Get;
using testing::ReadResponse;
using testing::ReadUntilClose;
using testing::SendAll;
using testing::KeptConn;
using testing::MakeCertificate;
using testing::Running;

// Answers larger than the socket takes at once, head and body, are written
// whole and in order, pipelined on one connection to a client that reads
// them late through a small receive buffer; a body handed over whole, after
// bytes written before it, or in shared pieces (more of them than one write
// takes, and pieces only the answer still holds) arrives the same.
TEST(Listener, LargeAnswersArriveWhole) {
  std::string pad(100 << 10, 'p');
  std::string big(4 << 20, '\0');
  for (size_t i = 0; i < big.size(); ++i) big[i] = static_cast<char>('a' + i % 23);
  std::vector<std::shared_ptr<const std::string>> slices;
  for (size_t at = 0; at < big.size(); at += big.size() / 10) {
    slices.push_back(std::make_shared<const std::string>(big.substr(at, big.size() / 10)));
  }
  for (auto [on_worker, how] : {std::pair{true, 0}, {false, 0}, {true, 1}, {false, 1}, {true, 2}, {true, 3}, {false, 3},
                                {true, 4}, {false, 4}}) {
    SCOPED_TRACE(fmt::format("{}, written {}", on_worker ? "handler on a worker" : "handler on the I/O thread",
                             std::array{"as a view", "handed over", "in part, then handed over",
                                        "around a shared piece", "in ten shared pieces"}[how]));
    HTTPServerOptions o;
    o.handler = [&](ResponseWriter& w, Request& r) {
      w.Header().Set("X-Pad", pad);
      if (how == 0) (void)w.Write(r.path + ":" + big);
      if (how == 1) (void)w.WriteOwned(r.path + ":" + big);
      if (how == 2) (void)w.Write(r.path), (void)w.WriteOwned(":" + big);
      if (how == 3) {
        (void)w.Write(r.path + ":");
        (void)w.WriteShared(std::make_shared<const std::string>(big.substr(0, big.size() - 7)));
        (void)w.WriteOwned(big.substr(big.size() - 7));
      }
      if (how == 4) {
        (void)w.Write(r.path);
        (void)w.WriteShared(std::make_shared<const std::string>(":"));
        for (const auto& s : slices) (void)w.WriteShared(s);
      }
    };
    if (!on_worker) o.inline_request = [](const Request&) { return true; };
    Running s(o);
    int small = 128 << 10;
    int fd = Dial(s.addr);
    ASSERT_GE(fd, 0);
    ::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
    std::string reqs;
    for (int i = 0; i < 3; ++i) reqs += "GET /" + std::to_string(i) + " HTTP/1.1\r\nHost: x\r\n\r\n";
    SendAll(fd, reqs);
    std::this_thread::sleep_for(200ms);
    // Read on one buffer: the answers follow each other on the wire.
    std::string data;
    char buf[1 << 16];
    auto until = std::chrono::steady_clock::now() + testutil::kWait;
    size_t at = 0;
    for (int i = 0; i < 3; ++i) {
      size_t end = std::string::npos, need = 0;
      for (;;) {
        if (end == std::string::npos) end = data.find("\r\n\r\n", at);
        if (end != std::string::npos) {
          testing::Response r;
          r.head = data.substr(at, end - at);
          need = end + 4 + std::stoul(r.Header("Content-Length"));
          if (data.size() >= need) {
            EXPECT_TRUE(r.head.starts_with("HTTP/1.1 200 OK\r\n")) << i;
            EXPECT_EQ(r.Header("X-Pad"), pad) << i;
            EXPECT_TRUE(data.compare(end + 4, need - end - 4, "/" + std::to_string(i) + ":" + big) == 0) << i;
            break;
          }
        }
        pollfd p{fd, POLLIN, 0};
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - std::chrono::steady_clock::now());
        ssize_t n = left.count() > 0 && ::poll(&p, 1, static_cast<int>(left.count())) > 0 ? ::recv(fd, buf, sizeof buf, 0) : 0;
        ASSERT_GT(n, 0) << "answer " << i << " cut after " << data.size() - at << " bytes";
        data.append(buf, static_cast<size_t>(n));
      }
      at = need;
    }
    EXPECT_EQ(data.size(), at);
    ::close(fd);
  }
}

long RSSKiB() {
  std::ifstream f("/proc/self/status");
  std::string line;
  while (std::getline(f, line)) {
    if (line.starts_with("VmRSS:")) return std::stol(line.substr(6));
  }
  return -1;
}

// The size of a chunked body, decoded; -1 when the framing is broken.
int64_t ChunkedSize(int fd, std::string pending) {
  int64_t total = 0;
  char buf[1 << 16];
  auto need = [&](size_t n) {
    while (pending.size() < n) {
      ssize_t got = ::recv(fd, buf, sizeof buf, 0);
      if (got <= 0) return false;
      pending.append(buf, static_cast<size_t>(got));
    }
    return true;
  };
  for (;;) {
    size_t eol;
    while ((eol = pending.find("\r\n")) == std::string::npos) {
      if (!need(pending.size() + 1)) return -1;
    }
    size_t n = std::stoul(pending.substr(0, eol), nullptr, 16);
    pending.erase(0, eol + 2);
    if (!need(n + 2)) return -1;
    if (pending.compare(n, 2, "\r\n") != 0) return -1;
    pending.erase(0, n + 2);
    total += static_cast<int64_t>(n);
    if (n == 0) return total;
  }
}

TEST(Listener, StreamedAnswersPassWithFlatMemory) {
  constexpr int64_t kTotal = 100 << 20;
  HTTPServerOptions o;
  o.handler = [&](ResponseWriter& w, Request& r) {
    if (r.path == "/buffered") {
      (void)w.Write("whole");
      return;
    }
    w.Header().Set("Content-Type", "text/csv");
    if (r.path == "/length") w.Header().Set("Content-Length", "10");
    ASSERT_TRUE(Flush(w));
    if (r.path == "/length") {
      (void)w.Write("0123456789");
      return;
    }
    const std::string piece(64 * 1024, 'x');
    for (int64_t sent = 0; sent < kTotal; sent += static_cast<int64_t>(piece.size())) {
      if (!w.Write(piece)) return;
    }
  };
  Running s(o);
  long before = RSSKiB();
  std::atomic<long> peak{before};
  std::atomic<bool> done{false};
  std::thread sampler([&] {
    while (!done) {
      peak = std::max(peak.load(), RSSKiB());
      std::this_thread::sleep_for(5ms);
    }
  });
  int fd = Dial(s.addr);
  SendAll(fd, "GET /stream HTTP/1.1\r\nHost: x\r\n\r\n");
  std::string data;
  char buf[4096];
  while (data.find("\r\n\r\n") == std::string::npos) {
    ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    ASSERT_GT(n, 0);
    data.append(buf, static_cast<size_t>(n));
  }
  size_t end = data.find("\r\n\r\n");
  std::string head = data.substr(0, end);
  EXPECT_NE(head.find("Transfer-Encoding: chunked"), std::string::npos) << head;
  EXPECT_NE(head.find("Content-Type: text/csv"), std::string::npos) << head;
  EXPECT_EQ(ChunkedSize(fd, data.substr(end + 4)), kTotal);
  done = true;
  sampler.join();
  EXPECT_LT(peak - before, 24 * 1024) << "KiB more than before the answer";

  // The connection stays for the next request; a known length is kept.
  SendAll(fd, "GET /length HTTP/1.1\r\nHost: x\r\n\r\n");
  auto r = ReadResponse(fd);
  EXPECT_EQ(r.Header("Content-Length"), "10");
  EXPECT_EQ(r.body, "0123456789");
  ::close(fd);
  EXPECT_EQ(Get(s.addr, "/buffered").body, "whole");
}

// Bytes that show a lost, doubled or moved piece of an answer.
std::string Pattern(size_t n, size_t seed) {
  std::string s(n, '\0');
  for (size_t i = 0; i < n; ++i) s[i] = static_cast<char>((i * 131 + i / 251 + seed) & 0xff);
  return s;
}

// A TLS client context of the test, at most of the given version.
std::unique_ptr<boost::asio::ssl::context> ClientTLS(int max_version) {
  auto c = std::make_unique<boost::asio::ssl::context>(boost::asio::ssl::context::tls_client);
  c->set_verify_mode(boost::asio::ssl::verify_none);
  SSL_CTX_set_max_proto_version(c->native_handle(), max_version);
  return c;
}

std::shared_ptr<TLSConfig> TestTLS(const std::string& dir) {
  auto cert = Certificate::LoadFiles(dir + "/cert.pem", dir + "/key.pem");
  if (!cert) return nullptr;
  auto cfg = std::make_shared<TLSConfig>();
  cfg->certificates.push_back(*cert);
  return cfg;
}

// Over TLS 1.2 and 1.3 answers around one record's size and far past it,
// and a streamed one, arrive whole and byte for byte: kept-alive (each
// answer after the one before on one connection) and closed after each,
// with the handler on a worker and on the I/O thread.
TEST(Listener, LargeAnswersArriveWholeOverTLS) {
  testutil::TempDir tmp("orvanel-server-tlsbig");
  if (!MakeCertificate(tmp.path())) GTEST_SKIP() << "openssl command not available";
  auto tls = TestTLS(tmp.path());
  ASSERT_TRUE(tls);
  const std::vector<size_t> sizes = {(16 << 10) - 1, (16 << 10) + 1, 1 << 20};
  // Streamed: pieces flushed on their own and past the writer's own chunk.
  const std::vector<size_t> pieces = {10, 40 << 10, 300 << 10, 1, 70 << 10};
  std::string streamed;
  for (size_t i = 0; i < pieces.size(); ++i) streamed += Pattern(pieces[i], 100 + i);
  auto handler = [&](ResponseWriter& w, Request& r) {
    if (r.path == "/stream") {
      w.Header().Set("Content-Type", "text/plain");
      for (size_t i = 0; i < pieces.size(); ++i) {
        (void)w.Write(Pattern(pieces[i], 100 + i));
        if (i % 2 == 0 && !Flush(w)) return;
      }
      return;
    }
    w.Header().Set("Content-Type", "application/octet-stream");
    if (r.path.starts_with("/shared/")) {
      // The record that carries the head takes the start of the pieces.
      size_t n = std::stoul(r.path.substr(8));
      std::string all = Pattern(n, n);
      (void)w.Write(all.substr(0, 10));
      (void)w.WriteShared(std::make_shared<const std::string>(all.substr(10, n / 2)));
      (void)w.WriteShared(std::make_shared<const std::string>(all.substr(10 + n / 2)));
      return;
    }
    size_t n = std::stoul(r.path.substr(1));
    (void)w.Write(Pattern(n, n));
  };
  for (bool on_worker : {true, false}) {
    HTTPServerOptions o;
    o.handler = handler;
    o.tls = tls;
    if (!on_worker) o.inline_request = [](const Request& r) { return r.path != "/stream"; };
    Running s(o);
    for (int version : {TLS1_2_VERSION, TLS1_3_VERSION}) {
      auto client = ClientTLS(version);
      for (bool keep : {true, false}) {
        SCOPED_TRACE(fmt::format("handler on {}, TLS {:x}, {}", on_worker ? "a worker" : "the I/O thread", version,
                                 keep ? "kept alive" : "closed after each"));
        std::unique_ptr<KeptConn> c;
        std::vector<std::string> paths;
        for (size_t n : sizes) paths.push_back("/" + std::to_string(n));
        for (size_t n : sizes) paths.push_back("/shared/" + std::to_string(n));
        if (on_worker) paths.push_back("/stream");
        for (const auto& path : paths) {
          if (!c || !keep) {
            c = std::make_unique<KeptConn>(s.addr, client->native_handle());
            ASSERT_TRUE(c->Open());
          }
          ASSERT_TRUE(c->Send("GET " + path + " HTTP/1.1\r\nHost: x\r\n" + (keep ? "" : "Connection: close\r\n") + "\r\n"));
          std::string head, body;
          ASSERT_TRUE(c->ReadAnswer(head, body)) << path << " cut after " << body.size() << " bytes";
          EXPECT_TRUE(head.starts_with("HTTP/1.1 200 OK\r\n")) << head;
          size_t n = path == "/stream" ? 0 : std::stoul(path.substr(path.rfind('/') + 1));
          std::string want = path == "/stream" ? streamed : Pattern(n, n);
          EXPECT_EQ(body.size(), want.size()) << path;
          EXPECT_TRUE(body == want) << path << ": the bytes differ";
          if (!keep) {
            // Closed, not only quiet: an empty read is both.
            EXPECT_TRUE(c->WhenClosed()) << path << ": the connection stays after Connection: close";
            EXPECT_EQ(c->Recv(), "") << path << ": bytes after the answer";
          }
        }
      }
    }
  }
}

// A body in shared pieces answers as the same bytes written: its length in
// Content-Length, the default type, none of it in the answer to HEAD (the
// next answer on the connection follows the head), and all of it, in order,
// once the handler streams.
TEST(Listener, SharedPiecesAnswerAsWrittenBytes) {
  auto kept = std::make_shared<const std::string>(Pattern(300 << 10, 5));
  HTTPServerOptions o;
  o.handler = [&](ResponseWriter& w, Request& r) {
    if (r.path == "/typed") w.Header().Set("Content-Type", "application/json");
    (void)w.Write("[");
    (void)w.WriteShared(kept);
    (void)w.WriteShared(std::make_shared<const std::string>());
    (void)w.WriteOwned("]");
    if (r.path == "/stream") {
      ASSERT_TRUE(Flush(w));
      (void)w.WriteShared(kept);
    }
  };
  Running s(o);
  const std::string whole = "[" + *kept + "]";
  auto typed = Get(s.addr, "/typed");
  EXPECT_EQ(typed.status, 200);
  EXPECT_EQ(typed.Header("Content-Type"), "application/json");
  EXPECT_EQ(typed.Header("Content-Length"), std::to_string(whole.size()));
  EXPECT_TRUE(typed.body == whole) << "the bytes differ";
  EXPECT_EQ(Get(s.addr, "/plain").Header("Content-Type"), "text/plain; charset=utf-8");

  int fd = Dial(s.addr);
  ASSERT_GE(fd, 0);
  SendAll(fd, "HEAD /typed HTTP/1.1\r\nHost: x\r\n\r\n");
  auto head = ReadResponse(fd, testutil::kWait, true);
  ASSERT_TRUE(head.ok);
  EXPECT_EQ(head.Header("Content-Length"), std::to_string(whole.size()));
  pollfd p{fd, POLLIN, 0};
  // short wait: no byte may follow a HEAD answer's head
  EXPECT_EQ(::poll(&p, 1, 300), 0) << "bytes after the head of a HEAD answer";
  SendAll(fd, "GET /typed HTTP/1.1\r\nHost: x\r\n\r\n");
  auto next = ReadResponse(fd);
  EXPECT_EQ(next.status, 200);
  EXPECT_TRUE(next.body == whole) << "the next answer differs";
  ::close(fd);

  fd = Dial(s.addr);
  ASSERT_GE(fd, 0);
  SendAll(fd, "GET /stream HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n");
  std::string data = ReadUntilClose(fd);
  ::close(fd);
  size_t end = data.find("\r\n\r\n");
  ASSERT_NE(end, std::string::npos);
  EXPECT_NE(data.substr(0, end).find("Transfer-Encoding: chunked"), std::string::npos);
  // Decoded in place: the chunks' bytes in order.
  std::string body, rest = data.substr(end + 4);
  for (;;) {
    size_t eol = rest.find("\r\n");
    ASSERT_NE(eol, std::string::npos);
    size_t n = std::stoul(rest.substr(0, eol), nullptr, 16);
    if (n == 0) break;
    body += rest.substr(eol + 2, n);
    rest.erase(0, eol + 2 + n + 2);
  }
  EXPECT_TRUE(body == whole + *kept) << "the streamed bytes differ";
}

// A client that sends its request and then reads its answer slowly or not
// at all, through a small receive window so that it stalls the server soon.
// Over TLS it reads the raw records: it never needs the plain text.
class StalledClient {
 public:
  StalledClient(const std::string& addr, SSL_CTX* tls, const std::string& path) {
    size_t colon = addr.rfind(':');
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_port = htons(static_cast<uint16_t>(std::stoi(addr.substr(colon + 1))));
    ::inet_pton(AF_INET, addr.substr(0, colon).c_str(), &sa.sin_addr);
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    int small = 4096;  // before connect, so the window is small from the start
    ::setsockopt(fd_, SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
    if (::connect(fd_, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0) return;
    std::string req = "GET " + path + " HTTP/1.1\r\nHost: x\r\n\r\n";
    if (!tls) {
      ok_ = SendAll(fd_, req);
      return;
    }
    ssl_ = SSL_new(tls);
    SSL_set_fd(ssl_, fd_);
    ok_ = SSL_connect(ssl_) == 1 && SSL_write(ssl_, req.data(), static_cast<int>(req.size())) == static_cast<int>(req.size());
  }
  ~StalledClient() {
    if (ssl_) SSL_free(ssl_);
    if (fd_ >= 0) ::close(fd_);
  }
  bool ok() const { return ok_; }
  // One byte, when one is there.
  void Trickle() {
    char c;
    if (::recv(fd_, &c, 1, MSG_DONTWAIT) == 1) ++got_;
  }
  // Reads what the server left until it closes; false when it does not
  // close within the time given.
  bool DrainToClose(std::chrono::milliseconds timeout = testutil::kWait) {
    auto until = std::chrono::steady_clock::now() + timeout;
    char buf[1 << 16];
    for (;;) {
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - std::chrono::steady_clock::now());
      pollfd p{fd_, POLLIN, 0};
      if (left.count() <= 0 || ::poll(&p, 1, static_cast<int>(left.count())) <= 0) return false;
      ssize_t n = ::recv(fd_, buf, sizeof buf, 0);
      if (n <= 0) return true;
      got_ += static_cast<size_t>(n);
    }
  }
  size_t got() const { return got_; }

 private:
  int fd_ = -1;
  SSL* ssl_ = nullptr;
  bool ok_ = false;
  size_t got_ = 0;
};

// Clients that stop reading their answers, or read a byte at a time, many
// at once: the server goes on serving others, and ends each stalled one when
// it takes nothing for the write time-out, its connection and answer freed.
// Streamed answers (200 of them, far more than the workers) fail their
// handler's write there, and meanwhile hold no worker others need; answers
// written whole (past what the sockets' buffers take) are cut short there.
// Plain and over TLS.
TEST(Listener, StalledReadersEndAtTheWriteDeadline) {
  testutil::TempDir tmp("orvanel-server-stall");
  bool have_cert = MakeCertificate(tmp.path());
  constexpr size_t kAnswer = 8 << 20;
  constexpr int kStreams = 200, kWhole = 8;
  const std::string big = Pattern(kAnswer, 7);
  for (bool tls : {true, false}) {
    if (tls && !have_cert) continue;
    SCOPED_TRACE(tls ? "TLS" : "plain");
    std::atomic<int> streams_ended{0};
    HTTPServerOptions o;
    o.workers = 16;
    o.write_timeout = 500ms;
    o.handler = [&](ResponseWriter& w, Request& r) {
      if (r.path == "/healthz") {
        (void)w.Write("ok");
      } else if (r.path == "/stream") {
        const std::string piece(64 << 10, 's');
        if (Flush(w)) {
          while (w.Write(piece)) {
          }
        }
        ++streams_ended;
      } else {
        (void)w.Write(big);
      }
    };
    if (tls) {
      o.tls = TestTLS(tmp.path());
      ASSERT_TRUE(o.tls);
    }
    Running s(o);
    auto client = ClientTLS(TLS1_3_VERSION);
    SSL_CTX* ctx = tls ? client->native_handle() : nullptr;
    // Of each kind, every other client trickles; the rest stop reading.
    std::vector<std::unique_ptr<StalledClient>> streams, whole;
    for (int i = 0; i < kStreams; ++i) streams.push_back(std::make_unique<StalledClient>(s.addr, ctx, "/stream"));
    for (int i = 0; i < kWhole; ++i) whole.push_back(std::make_unique<StalledClient>(s.addr, ctx, "/big"));
    for (const auto* list : {&streams, &whole}) {
      for (const auto& c : *list) ASSERT_TRUE(c->ok());
    }
    std::atomic<bool> trickle{true};
    std::thread reader([&] {
      while (trickle) {
        for (const auto* list : {&streams, &whole}) {
          for (size_t i = 1; i < list->size(); i += 2) (*list)[i]->Trickle();
        }
        std::this_thread::sleep_for(100ms);
      }
    });
    // Others are served meanwhile, on new connections and on a kept one.
    KeptConn kept(s.addr, ctx);
    ASSERT_TRUE(kept.Open());
    std::vector<std::chrono::steady_clock::duration> took;
    for (int i = 0; i < 20; ++i) {
      auto start = std::chrono::steady_clock::now();
      ASSERT_TRUE(kept.Get("/healthz", "ok")) << i;
      KeptConn fresh(s.addr, ctx);
      ASSERT_TRUE(fresh.Open());
      ASSERT_TRUE(fresh.Get("/healthz", "ok")) << i;
      took.push_back(std::chrono::steady_clock::now() - start);
      std::this_thread::sleep_for(20ms);
    }
    // For a look only (the first pair waits behind the streams' start).
    std::sort(took.begin(), took.end());
    auto us = [](auto d) { return std::chrono::duration_cast<std::chrono::microseconds>(d).count(); };
    std::cout << "/healthz pairs beside the stalled clients: median " << us(took[took.size() / 2]) << " us, slowest "
              << us(took.back()) << " us\n";
    // Every stalled connection ends on the server's side while its client
    // still holds it open; each whole answer was cut short.
    for (testutil::Deadline d; s.srv->Connections() > 1 && d.Before();) std::this_thread::sleep_for(10ms);
    EXPECT_EQ(s.srv->Connections(), 1u) << "only the kept client's connection is left";
    trickle = false;
    reader.join();
    for (const auto* list : {&streams, &whole}) {
      for (const auto& c : *list) {
        ASSERT_TRUE(c->DrainToClose());
        if (list == &whole) {
          EXPECT_LT(c->got(), kAnswer);
        }
      }
    }
    EXPECT_EQ(streams_ended.load(), kStreams);
    EXPECT_EQ(s.srv->Active(), 0u);
  }
}

// Streamed answers to clients that stopped reading, many more than the
// workers, leave the workers to the other requests while they wait for the
// write time-out (a long one here); a client that goes away ends its wait.
TEST(Listener, StalledStreamsHoldNoWorker) {
  std::atomic<int> streams_ended{0};
  HTTPServerOptions o;
  o.workers = 4;
  o.handler = [&](ResponseWriter& w, Request& r) {
    if (r.path == "/healthz") {
      (void)w.Write("ok");
      return;
    }
    const std::string piece(64 << 10, 's');
    if (Flush(w)) {
      while (w.Write(piece)) {
      }
    }
    ++streams_ended;
  };
  Running s(o);
  std::vector<std::unique_ptr<StalledClient>> streams;
  for (int i = 0; i < 20; ++i) {
    streams.push_back(std::make_unique<StalledClient>(s.addr, nullptr, "/stream"));
    ASSERT_TRUE(streams.back()->ok());
  }
  for (int i = 0; i < 5; ++i) {
    KeptConn c(s.addr, nullptr);
    ASSERT_TRUE(c.Open());
    EXPECT_TRUE(c.Get("/healthz", "ok")) << i;
  }
  EXPECT_EQ(streams_ended.load(), 0);
  streams.clear();
  for (testutil::Deadline d; streams_ended.load() < 20 && d.Before();) std::this_thread::sleep_for(10ms);
  EXPECT_EQ(streams_ended.load(), 20);
}

}  // namespace
}  // namespace orvanel::server
