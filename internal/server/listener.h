// The HTTP/1.1 listener under the engine's server: a fixed pool of I/O
// threads on Boost.Asio/Beast, handlers on a bounded worker pool, the read,
// header and idle time-outs, the header size limit, TLS with a per-connection
// decision at the client hello, and graceful shutdown.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/error.h"
#include "internal/server/http.h"

namespace boost::asio {
class io_context;
}

namespace orvanel::server {

// A bound, listening TCP socket, not yet served.
class Listener {
 public:
  // "host:port"; port 0 picks a free one.
  static base::Result<Listener> Listen(std::string_view address);
  Listener(Listener&& other) noexcept;
  Listener& operator=(Listener&& other) noexcept;
  ~Listener();
  // The bound address, "127.0.0.1:8000" or "[::1]:8000".
  const std::string& Addr() const { return addr_; }
  int Release();  // gives up the descriptor

 private:
  Listener(int fd, std::string addr) : fd_(fd), addr_(std::move(addr)) {}
  int fd_ = -1;
  std::string addr_;
};

// A certificate chain with its private key (PEM).
class Certificate {
 public:
  static base::Result<Certificate> LoadFiles(const std::string& cert_file, const std::string& key_file);
  static base::Result<Certificate> FromPEM(std::string_view cert_pem, std::string_view key_pem);
  struct Impl;
  std::shared_ptr<const Impl> impl;
};

// What the client hello said, for the per-connection TLS decision.
struct ClientHello {
  std::string server_name;
  std::vector<std::string> alpn;  // the protocols the client offers
  std::string remote_addr;
};

// The decision for one connection; empty fields keep the configuration's.
struct TLSChoice {
  std::shared_ptr<const Certificate::Impl> certificate;
  bool request_client_cert = false;  // ask for one, verified by the caller
  // With request_client_cert: the issuers named as acceptable (DER of each
  // subject name), so a client holding several certificates picks the one.
  std::vector<std::string> client_ca_names;
  int min_version = 0;               // 0x0303 TLS 1.2, 0x0304 TLS 1.3
  std::vector<std::string> next_protos;
};

struct TLSConfig {
  std::vector<Certificate> certificates;  // the first is served by default
  int min_version = 0x0303;
  // ALPN protocols offered; "h2" is never offered: HTTP/2 is not served.
  std::vector<std::string> next_protos = {"http/1.1"};
  // Asked at every client hello.
  std::function<TLSChoice(const ClientHello&)> get_config_for_client;
};

// The rest of an answer a later handler gives after it returned: the
// writer and the request stay valid until Done, which runs on the
// connection's I/O thread (Context's), once.
class Later {
 public:
  virtual ~Later() = default;
  virtual boost::asio::io_context& Context() = 0;
  virtual void Done() = 0;
};
using LaterHandler = std::function<void(ResponseWriter&, Request&, std::shared_ptr<Later>)>;

// What the accept hook decides for one connection.
struct Accepted {
  bool refuse = false;  // closed at once, no byte sent
  bool busy = false;    // served, its requests marked (Request::busy)
  // Run once when the connection closes; may be empty.
  std::function<void()> release;
};

struct HTTPServerOptions {
  Handler handler;
  std::chrono::nanoseconds read_timeout = std::chrono::seconds(300);
  std::chrono::nanoseconds read_header_timeout = std::chrono::seconds(10);
  std::chrono::nanoseconds idle_timeout = std::chrono::seconds(120);
  // The longest wait for the next bytes of a request body: a client that
  // stalls mid-body longer is cut off (the read time-out still bounds it all).
  std::chrono::nanoseconds body_gap_timeout = std::chrono::seconds(30);
  // The longest wait for a client to take the next part of an answer: one
  // that stops reading is cut off and its answer freed; one that reads slowly
  // but goes on is not (a whole answer has no time limit).
  std::chrono::nanoseconds write_timeout = std::chrono::seconds(60);
  size_t max_header_bytes = 65536;
  size_t io_threads = 0;  // 0: min(cores, 4)
  size_t workers = 0;     // 0: max(16, 4 x cores)
  std::shared_ptr<const TLSConfig> tls;
  // Messages of the server itself (failed handshakes and the like).
  std::function<void(std::string_view)> error_log;
  // Asked at accept, before any byte is read (peer host, no port).
  std::function<Accepted(std::string_view)> accept;
  // Requests answered on the I/O thread rather than the worker pool; only
  // for handlers that never block (and requests without a body). It may
  // leave what it found in the request for the handler.
  std::function<bool(Request&)> inline_request;
  // Requests whose body came whole before dispatch (up to 1 MiB) that
  // later_handler answers on the I/O thread, finishing when it likes; it
  // must never block.
  std::function<bool(const Request&)> later_request;
  LaterHandler later_handler;
};

class HTTPServer {
 public:
  explicit HTTPServer(HTTPServerOptions opts);
  ~HTTPServer();
  HTTPServer(const HTTPServer&) = delete;
  HTTPServer& operator=(const HTTPServer&) = delete;

  // Serves the listener until Shutdown; an accept failure ends it with an
  // error.
  base::Status Serve(Listener listener);
  // Stops accepting, closes idle connections and waits for the requests in
  // progress, at most budget; kDeadlineExceeded when they did not finish.
  // Those are then cancelled and waited for at most one more budget.
  base::Status Shutdown(std::chrono::nanoseconds budget);

  // Open connections, and those inside a request (for tests and reports).
  size_t Connections() const;
  size_t Active() const;
  // Reads of the connections' sockets so far (for tests and reports).
  uint64_t Reads() const;

  struct Impl;

 private:
  std::shared_ptr<Impl> impl_;
};

}  // namespace orvanel::server
