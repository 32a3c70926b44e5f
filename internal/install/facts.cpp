#include "internal/install/facts.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <ifaddrs.h>
#include <net/if.h>
#include <netdb.h>
#include <netinet/in.h>
#include <sched.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <thread>

#include "internal/hostmem/hostmem.h"
#include "internal/proc/systemd.h"

namespace orvanel::install {

namespace {

constexpr size_t kOSReleaseCap = 64 << 10;

// At most cap bytes of a file; nullopt when it cannot be opened.
std::optional<std::string> ReadCapped(const std::string& path, size_t cap) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) return std::nullopt;
  std::string out;
  char buf[8192];
  while (out.size() < cap) {
    ssize_t n = ::read(fd, buf, std::min(sizeof buf, cap - out.size()));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    out.append(buf, static_cast<size_t>(n));
  }
  ::close(fd);
  return out;
}

std::string_view TrimQuotes(std::string_view v) {
  while (!v.empty() && v.front() == '"') v.remove_prefix(1);
  while (!v.empty() && v.back() == '"') v.remove_suffix(1);
  return v;
}

bool GlobalUnicast(const struct sockaddr* sa) {
  if (sa->sa_family == AF_INET) {
    uint32_t a = ntohl(reinterpret_cast<const sockaddr_in*>(sa)->sin_addr.s_addr);
    if (a == 0 || a == 0xFFFFFFFFu) return false;
    if ((a >> 24) == 127) return false;                 // loopback
    if ((a >> 28) == 0xE) return false;                 // multicast
    if ((a >> 16) == ((169u << 8) | 254u)) return false;  // link-local
    return true;
  }
  if (sa->sa_family == AF_INET6) {
    const in6_addr& a = reinterpret_cast<const sockaddr_in6*>(sa)->sin6_addr;
    if (IN6_IS_ADDR_UNSPECIFIED(&a) || IN6_IS_ADDR_LOOPBACK(&a) || IN6_IS_ADDR_MULTICAST(&a) ||
        IN6_IS_ADDR_LINKLOCAL(&a)) {
      return false;
    }
    if (IN6_IS_ADDR_V4MAPPED(&a)) {
      sockaddr_in v4{};
      v4.sin_family = AF_INET;
      std::memcpy(&v4.sin_addr, &a.s6_addr[12], 4);
      return GlobalUnicast(reinterpret_cast<const sockaddr*>(&v4));
    }
    return true;
  }
  return false;
}

std::string AddrText(const struct sockaddr* sa) {
  char buf[INET6_ADDRSTRLEN] = {};
  if (sa->sa_family == AF_INET) {
    ::inet_ntop(AF_INET, &reinterpret_cast<const sockaddr_in*>(sa)->sin_addr, buf, sizeof buf);
  } else {
    ::inet_ntop(AF_INET6, &reinterpret_cast<const sockaddr_in6*>(sa)->sin6_addr, buf, sizeof buf);
  }
  return buf;
}

}  // namespace

OSRelease osRelease(const HostFiles& files) {
  auto text = ReadCapped(files.OSRelease, kOSReleaseCap);
  if (!text) return {"linux", "", "linux"};
  OSRelease r;
  bool pretty = false;
  std::string_view rest(*text);
  while (!rest.empty()) {
    size_t nl = rest.find('\n');
    std::string_view line = rest.substr(0, nl);
    rest = nl == std::string_view::npos ? std::string_view() : rest.substr(nl + 1);
    size_t eq = line.find('=');
    if (eq == std::string_view::npos) continue;
    std::string_view key = line.substr(0, eq), value = TrimQuotes(line.substr(eq + 1));
    if (key == "ID") r.id = value;
    if (key == "VERSION_ID") r.version = value;
    if (key == "PRETTY_NAME") r.pretty = value, pretty = true;
  }
  if (!pretty) r.pretty = r.id + " " + r.version;
  return r;
}

int64_t memTotal(const HostFiles& files) {
  auto text = ReadCapped(files.MemInfo, 1 << 20);
  return text ? hostmem::parseMemTotal(*text) : 0;
}

int64_t memAvailable(const HostFiles& files) {
  auto text = ReadCapped(files.MemInfo, 1 << 20);
  return text ? hostmem::parseMemAvailable(*text) : 0;
}

std::string fqdnOf(std::string_view hostname, std::string_view name) {
  if (name.ends_with('.')) name.remove_suffix(1);
  if (name.empty() || name == hostname || name == "localhost" || name.ends_with(".localdomain")) return "";
  return std::string(name);
}

std::string fqdn(std::string_view hostname) {
  if (hostname.empty()) return "";
  // The resolver cannot be interrupted: the look-ups run on a thread of their
  // own that is left to finish alone when the time is up.
  struct Shared {
    std::mutex mu;
    std::condition_variable cv;
    bool done = false;
    std::string name;
  };
  auto shared = std::make_shared<Shared>();
  std::thread([shared, host = std::string(hostname)] {
    std::string name;
    struct addrinfo hints{};
    hints.ai_socktype = SOCK_STREAM;
    struct addrinfo* res = nullptr;
    if (::getaddrinfo(host.c_str(), nullptr, &hints, &res) == 0 && res) {
      char buf[NI_MAXHOST] = {};
      if (::getnameinfo(res->ai_addr, res->ai_addrlen, buf, sizeof buf, nullptr, 0, NI_NAMEREQD) == 0) name = buf;
      ::freeaddrinfo(res);
    }
    std::lock_guard lock(shared->mu);
    shared->name = std::move(name);
    shared->done = true;
    shared->cv.notify_all();
  }).detach();
  std::unique_lock lock(shared->mu);
  if (!shared->cv.wait_for(lock, std::chrono::seconds(2), [&] { return shared->done; })) return "";
  return fqdnOf(hostname, shared->name);
}

std::vector<std::string> hostIPs() {
  std::vector<std::string> out;
  struct ifaddrs* list = nullptr;
  if (::getifaddrs(&list) != 0) return out;
  for (struct ifaddrs* i = list; i; i = i->ifa_next) {
    if (!i->ifa_addr || !(i->ifa_flags & IFF_UP) || (i->ifa_flags & IFF_LOOPBACK)) continue;
    if (GlobalUnicast(i->ifa_addr)) out.push_back(AddrText(i->ifa_addr));
  }
  ::freeifaddrs(list);
  return out;
}

bool portFree(std::string_view network, int port) {
  bool udp = network == "udp";
  int type = (udp ? SOCK_DGRAM : SOCK_STREAM) | SOCK_CLOEXEC;
  int fd = ::socket(AF_INET6, type, 0);
  bool ok = false;
  if (fd >= 0) {
    int off = 0, on = 1;
    ::setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &off, sizeof off);
    if (!udp) ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
    sockaddr_in6 a{};
    a.sin6_family = AF_INET6;
    a.sin6_port = htons(static_cast<uint16_t>(port));
    a.sin6_addr = in6addr_any;
    ok = ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 && (udp || ::listen(fd, 1) == 0);
    ::close(fd);
    return ok;
  }
  // No IPv6 on this host: all IPv4 addresses.
  fd = ::socket(AF_INET, type, 0);
  if (fd < 0) return false;
  int on = 1;
  if (!udp) ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<uint16_t>(port));
  ok = ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 && (udp || ::listen(fd, 1) == 0);
  ::close(fd);
  return ok;
}

Facts Gather(const base::Context& ctx, Sys& sys, const HostFiles& files) {
  Facts f;
#if defined(__aarch64__)
  f.Arch = "arm64";
#else
  f.Arch = "amd64";
#endif
  cpu_set_t set;
  f.CPUs = ::sched_getaffinity(0, sizeof set, &set) == 0 ? CPU_COUNT(&set) : static_cast<int>(::sysconf(_SC_NPROCESSORS_ONLN));
  auto os = osRelease(files);
  f.OS = os.id, f.OSVersion = os.version, f.OSPretty = os.pretty;
  f.RAM = memTotal(files);
  struct stat st;
  f.Systemd = ::stat(files.SystemdRun.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
  // The files alone start nothing (a container's image with another init):
  // the installer writes and starts services only where systemd answers.
  if (f.Systemd && !sys.Rehearsal) {
    f.SystemdRefusal = proc::SystemdRefusal(ctx);
    f.Systemd = f.SystemdRefusal.empty();
  }
  f.Root = ::geteuid() == 0;
  char host[256] = {};
  if (::gethostname(host, sizeof host - 1) == 0) f.Hostname = host;
  f.FQDN = fqdn(f.Hostname);
  f.IPs = hostIPs();
  if (auto ntp = sys.Quiet(ctx, "timedatectl", {"show", "-p", "NTPSynchronized", "--value"})) f.NTPSynced = *ntp == "yes";
  auto virt = sys.Quiet(ctx, "systemd-detect-virt", {"--container"});
  if (virt && *virt != "none") {
    f.Container = *virt;
  } else if (::stat(files.DockerEnv.c_str(), &st) == 0) {
    f.Container = "docker";
  }
  return f;
}

}  // namespace orvanel::install
