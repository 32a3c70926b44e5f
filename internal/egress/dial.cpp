/*
 * Opens TCP connections to addresses that have been judged first. Dial splits host:port, takes one
 * snapshot of the manager's configuration, resolves the name once and passes an address through
 * enforce before connectOne tries it, so no second lookup comes between the judgement and the
 * connect. The descriptor travels in a Socket, which closes it unless it is moved from or
 * released.
 */
#include "internal/egress/dial.h"

#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include <fmt/format.h>

#include "internal/egress/egress.h"

namespace orvanel::egress {

// Closes the descriptor held so far before taking over the other one, and leaves o at -1 so that
// its destructor closes nothing. Without the self-check, a socket assigned to itself would close
// its own descriptor.
Socket& Socket::operator=(Socket&& o) noexcept {
  if (this != &o) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = o.fd_;
    family_ = o.family_;
    o.fd_ = -1;
  }
  return *this;
}

Socket::~Socket() {
  if (fd_ >= 0) ::close(fd_);
}

namespace {

// Connects to one address, bounded by the context.
base::Result<Socket> connectOne(const base::Context& ctx, const IP& ip, int port) {
  sockaddr_storage ss{};
  socklen_t len = 0;
  int family = ip.v4 ? AF_INET : AF_INET6;
  if (ip.v4) {
    auto* s = reinterpret_cast<sockaddr_in*>(&ss);
    s->sin_family = AF_INET;
    s->sin_port = htons(static_cast<uint16_t>(port));
    std::memcpy(&s->sin_addr, ip.b.data(), 4);
    len = sizeof(sockaddr_in);
  } else {
    auto* s = reinterpret_cast<sockaddr_in6*>(&ss);
    s->sin6_family = AF_INET6;
    s->sin6_port = htons(static_cast<uint16_t>(port));
    std::memcpy(&s->sin6_addr, ip.b.data(), 16);
    len = sizeof(sockaddr_in6);
  }
  int fd = ::socket(family, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (fd < 0) return base::Failf("socket: {}", std::strerror(errno));
  // From here sock owns fd, so each early return below closes it.
  Socket sock(fd, family);
  std::string at = ip.v4 ? fmt::format("{}:{}", ip.String(), port) : fmt::format("[{}]:{}", ip.String(), port);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&ss), len) != 0) {
    if (errno != EINPROGRESS) return base::Failf("dial tcp {}: {}", at, std::strerror(errno));
    for (;;) {
      if (ctx.Done()) return base::Fail(ctx.Err());
      // Waits in slices of at most 200 ms so that a cancelled context is noticed during a slow
      // connect. With 50 ms left to the deadline the slice is 50 ms; less than one whole
      // millisecond rounds down to 0 and counts as expired.
      int wait_ms = 200;
      if (auto d = ctx.Deadline()) {
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(*d - base::Clock::now()).count();
        if (left <= 0) return base::Fail(base::kDeadlineExceeded);
        wait_ms = static_cast<int>(std::min<int64_t>(left, wait_ms));
      }
      pollfd p{fd, POLLOUT, 0};
      int r = ::poll(&p, 1, wait_ms);
      if (r < 0 && errno == EINTR) continue;
      if (r < 0) return base::Failf("poll: {}", std::strerror(errno));
      if (r == 0) continue;
      // A writable descriptor only says that the connect has finished; SO_ERROR tells whether it
      // succeeded.
      int err = 0;
      socklen_t el = sizeof(err);
      ::getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &el);
      if (err != 0) return base::Failf("dial tcp {}: {}", at, std::strerror(err));
      break;
    }
  }
  // Handed over blocking, as the libraries that take a descriptor expect.
  int fl = ::fcntl(fd, F_GETFL);
  if (fl >= 0) ::fcntl(fd, F_SETFL, fl & ~O_NONBLOCK);
  return sock;
}

}  // namespace

base::Result<Socket> Dial(Manager& m, const base::Context& ctx, std::string_view purpose, std::string_view hostport,
                          bool internal) {
  // The context can raise the internal mark but not clear one the caller passed.
  internal = internal || IsInternal(ctx);
  std::string host, ps;
  if (!SplitHostPort(hostport, &host, &ps)) return base::Failf("dial {}: missing port in address", hostport);
  int port = 0;
  bool ok = !ps.empty() && ps.size() <= 5;
  for (char c : ps) {
    if (c < '0' || c > '9') ok = false;
    else port = port * 10 + (c - '0');
  }
  if (!ok || port < 1 || port > 65535) return base::Failf("dial {}: invalid port", hostport);
  auto cfg = m.current();
  ORV_CHECK(decide(*cfg, purpose, host));
  ORV_CHECK(refuseName(*cfg, purpose, host));
  std::vector<IP> addrs;
  if (auto ip = ParseIP(host, true)) {
    addrs.push_back(*ip);
  } else {
    // The three seconds bound the lookup alone; the connects below run under ctx itself.
    auto r = resolveBounded(ctx.WithTimeout(std::chrono::seconds(3)), host);
    if (!r) {
      if (ctx.Done()) return base::Fail(ctx.Err());
      return base::Fail(r.error());
    }
    addrs = std::move(*r);
    if (addrs.empty()) return base::Failf("lookup {}: no such host", host);
  }
  // refused keeps the first refusal, failed the latest connect error. addrs is not empty here, so
  // when the loop ends without a socket at least one of them is set, and the last line can read
  // refused.
  std::optional<base::Error> refused, failed;
  for (const auto& a : addrs) {
    if (auto st = enforce(*cfg, purpose, host, a, port, internal); !st) {
      if (!refused) refused = st.error();
      continue;
    }
    auto s = connectOne(ctx, Unmap(a), port);
    if (s) return s;
    failed = s.error();
    if (ctx.Done()) break;
  }
  // A connect error is reported in preference to a refusal, as it shows that some address had
  // passed.
  if (failed) return base::Wrapf(*failed, "connecting to {}", hostport);
  return base::Fail(*refused);
}

base::Result<Socket> Dial(const base::Context& ctx, std::string_view purpose, std::string_view hostport,
                          bool internal) {
  return Dial(Default(), ctx, purpose, hostport, internal);
}

}  // namespace orvanel::egress
