// The one way a client that does not speak HTTP through the manager (mail,
// SFTP, LDAP, the history's git remote) gets a socket: judged and connected in
// one step, so that the address judged is the address connected to.
//
//   auto s = egress::Dial(ctx, "mail", "smtp.example.com:25");
//   if (!s) return base::Fail(s.error());
//   asio::ip::tcp::socket sock(io);
//   sock.assign(s->family() == AF_INET6 ? tcp::v6() : tcp::v4(), s->release());
#pragma once

#include <string_view>

#include "internal/base/context.h"
#include "internal/base/error.h"
#include "internal/egress/manager.h"

namespace orvanel::egress {

// A connected TCP socket; closed unless released.
class Socket {
 public:
  Socket() = default;
  Socket(int fd, int family) : fd_(fd), family_(family) {}
  Socket(Socket&& o) noexcept : fd_(o.fd_), family_(o.family_) { o.fd_ = -1; }
  Socket& operator=(Socket&& o) noexcept;
  Socket(const Socket&) = delete;
  Socket& operator=(const Socket&) = delete;
  ~Socket();

  int fd() const { return fd_; }
  int family() const { return family_; }  // AF_INET or AF_INET6
  // Gives up ownership (to Asio's assign, libssh's SSH_OPTIONS_FD, ldap_init_fd).
  int release() {
    int f = fd_;
    fd_ = -1;
    return f;
  }

 private:
  int fd_ = -1;
  int family_ = 0;
};

// Judges host:port (allow-list, metadata names, then every address the name
// resolves to, once) and connects to the first address that passed, within
// the context's deadline. The internal mark is set, or read from the context.
base::Result<Socket> Dial(Manager& m, const base::Context& ctx, std::string_view purpose, std::string_view hostport,
                          bool internal = false);
// On the process-wide manager.
base::Result<Socket> Dial(const base::Context& ctx, std::string_view purpose, std::string_view hostport,
                          bool internal = false);

}  // namespace orvanel::egress
