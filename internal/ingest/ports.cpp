/*
 * Decides whether an input's listening ports can be used before the input is accepted. PortsOf
 * turns an input into the sockets it needs, and CheckPorts takes each through the ports held by
 * others, those of stored inputs, the privileged range and, if asked, a trial bind. The first
 * refusal ends the check with a message for the user. LocalURLPort supplies held ports from a
 * service URL that points at this host.
 */
#include "internal/ingest/ports.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <cerrno>
#include <fstream>

#include <fmt/format.h>

namespace orvanel::ingest {

namespace {

struct Want {
  int64_t port;
  bool udp;
  std::string bind;  // the address a bind probe takes
  bool by_engine;    // the engine's event-collector front binds it, not Vector
};

std::vector<Want> PortsOf(const Input& in) {
  std::vector<Want> out;
  const bool listens = in.Type == "syslog" || in.Type == "tcp" || in.Type == "udp" || in.Type == "hec" ||
                       in.Type == "http";
  // No sockets means nothing to check, so an input of another type or with a port outside 1 to
  // 65535 passes CheckPorts.
  if (!listens || in.Port < 1 || in.Port > 65535) return out;
  // Syslog counts as UDP unless its protocol is exactly "tcp", so an empty protocol means UDP.
  bool udp = in.Type == "udp" || (in.Type == "syslog" && in.Protocol != "tcp");
  out.push_back({in.Port, udp, in.Bind.empty() ? "0.0.0.0" : in.Bind, in.Type == "hec"});
  // A hec input needs a second, loopback port, which Vector binds behind the engine's front.
  if (in.Type == "hec") out.push_back({HECInternalPort(in.Port), false, "127.0.0.1", false});
  return out;
}

int64_t UnprivilegedStart() {
  std::ifstream f("/proc/sys/net/ipv4/ip_unprivileged_port_start");
  int64_t n = 1024;
  // A failed read can leave 0 in n, so the default is set again.
  if (!(f >> n)) n = 1024;
  return n;
}

// cap_net_bind_service among the file's permitted capabilities.
bool BindsPrivileged(const std::string& binary) {
  if (binary.empty()) return false;
  unsigned char buf[24] = {};
  ssize_t n = ::getxattr(binary.c_str(), "security.capability", buf, sizeof buf);
  if (n < 8) return false;
  // The capability attribute is little-endian: four bytes of header, then the low permitted word.
  // Bytes 00 04 00 00 give 0x400, which is bit 10, cap_net_bind_service.
  uint32_t permitted = uint32_t(buf[4]) | uint32_t(buf[5]) << 8 | uint32_t(buf[6]) << 16 | uint32_t(buf[7]) << 24;
  return permitted & (1u << 10);
}

// The errno of a bind on the address and port, 0 when it could.
int TryBind(const std::string& address, int64_t port, bool udp) {
  sockaddr_storage ss{};
  socklen_t len = 0;
  auto* v4 = reinterpret_cast<sockaddr_in*>(&ss);
  auto* v6 = reinterpret_cast<sockaddr_in6*>(&ss);
  std::string host = address;
  // "[::1]" becomes "::1", the form inet_pton reads.
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
  if (::inet_pton(AF_INET, host.c_str(), &v4->sin_addr) == 1) {
    v4->sin_family = AF_INET;
    v4->sin_port = htons(static_cast<uint16_t>(port));
    len = sizeof *v4;
  } else if (::inet_pton(AF_INET6, host.c_str(), &v6->sin6_addr) == 1) {
    v6->sin6_family = AF_INET6;
    v6->sin6_port = htons(static_cast<uint16_t>(port));
    len = sizeof *v6;
  } else {
    return 0;  // a name: left to Vector
  }
  int fd = ::socket(ss.ss_family, (udp ? SOCK_DGRAM : SOCK_STREAM) | SOCK_CLOEXEC, 0);
  // No socket, for instance without IPv6 support, says nothing about the port, so it is not
  // reported as taken.
  if (fd < 0) return 0;
  // As a listener binds: a port whose old connections linger is free.
  int one = 1;
  ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  int rc = ::bind(fd, reinterpret_cast<sockaddr*>(&ss), len);
  // Saved before close, which may change errno.
  int err = rc == 0 ? 0 : errno;
  ::close(fd);
  return err;
}

// A port a stored input listens on is held by our own listeners (Vector's
// or the front's): no probe can tell it free; clashes between inputs are
// ValidateAll's.
bool HeldByStored(const std::vector<Input>& stored, int64_t port) {
  for (const auto& s : stored) {
    if (!s.Enabled) continue;
    for (const auto& w : PortsOf(s)) {
      if (w.port == port) return true;
    }
  }
  return false;
}

}  // namespace

std::vector<HeldPort> LocalURLPort(const std::string& url, const std::string& holder) {
  std::string_view u = url;
  size_t scheme = u.find("://");
  bool https = u.starts_with("https");
  if (scheme != std::string_view::npos) u.remove_prefix(scheme + 3);
  // The path is cut before the user part, so an @ in the path is not taken for the end of
  // credentials.
  u = u.substr(0, u.find_first_of("/?#"));
  if (size_t at = u.rfind('@'); at != std::string_view::npos) u.remove_prefix(at + 1);
  std::string_view host = u, port;
  if (u.starts_with("[")) {
    // The colons inside an IPv6 address are not port separators: "[::1]:9000" gives host ::1 and
    // port 9000.
    size_t close = u.find(']');
    host = u.substr(1, close == std::string_view::npos ? std::string_view::npos : close - 1);
    if (close != std::string_view::npos && close + 1 < u.size() && u[close + 1] == ':') port = u.substr(close + 2);
  } else if (size_t colon = u.rfind(':'); colon != std::string_view::npos) {
    host = u.substr(0, colon);
    port = u.substr(colon + 1);
  }
  char name[256] = {};
  ::gethostname(name, sizeof name - 1);
  bool local = host == "localhost" || host == "::1" || host.starts_with("127.") || host == "0.0.0.0" ||
               host.empty() || host == name;
  if (!local) return {};
  int64_t p = 0;
  for (char c : port) {
    // Testing p before it grows keeps it below 655360, so a long digit string cannot overflow.
    if (c < '0' || c > '9' || p > 65535) return {};
    p = p * 10 + (c - '0');
  }
  if (port.empty()) p = https ? 8443 : 8123;
  if (p < 1 || p > 65535) return {};
  return {{p, holder}};
}

base::Status CheckPorts(const Input& in, const std::vector<Input>& stored, const PortCheck& pc) {
  if (!in.Enabled) return base::kOk;
  for (const auto& w : PortsOf(in)) {
    for (const auto& h : pc.Held) {
      if (h.Port == w.port) {
        return base::Failf("input {}: port {} is {}; choose another port", in.ID, w.port, h.Holder);
      }
    }
    // Our own listener would make the probe fail, so saving an input again on its port must skip
    // the remaining checks.
    if (HeldByStored(stored, w.port)) continue;
    if (!w.by_engine && w.port < UnprivilegedStart() && !pc.VectorInheritsPrivilege &&
        !BindsPrivileged(pc.VectorBinary)) {
      return base::Failf(
          "input {}: port {} is a privileged port (below {}) that the Vector service cannot bind; choose a "
          "port from {} up",
          in.ID, w.port, UnprivilegedStart(), UnprivilegedStart());
    }
    if (!pc.Probe) continue;
    int err = TryBind(w.bind, w.port, w.udp);
    if (err == EADDRINUSE) {
      return base::Failf("input {}: port {} is already in use by another program on this host; choose another port",
                         in.ID, w.port);
    }
    // The probe runs with this process's rights, so EACCES counts only for a port the engine binds
    // itself. Other errors let the input through.
    if (err == EACCES && w.by_engine) {
      return base::Failf("input {}: port {} is a privileged port that the engine cannot bind; choose another port",
                         in.ID, w.port);
    }
  }
  return base::kOk;
}

}  // namespace orvanel::ingest
