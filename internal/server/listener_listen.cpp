// Listening: the bound socket a server is given, and the certificates a
// TLS listener serves, read from PEM.
#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <fmt/format.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/x509.h>

#include <cerrno>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>

#include "internal/base/text.h"
#include "internal/server/listener_internal.h"

namespace orvanel::server {

namespace {
using base::ErrnoText;
}  // namespace

// Splits at the last colon, so "[::1]:8080" gives host "[::1]", stripped to "::1", and port
// "8080". Only the first address the resolver returns is tried. The address kept in the result is
// read back from the bound socket.
base::Result<Listener> Listener::Listen(std::string_view address) {
  std::string host, port;
  size_t colon = address.rfind(':');
  if (colon == std::string_view::npos) return base::Failf("listen tcp {}: missing port in address", address);
  host = std::string(address.substr(0, colon));
  port = std::string(address.substr(colon + 1));
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
  addrinfo hints{};
  // An empty host, as in ":8080", is passed as null, which with AI_PASSIVE means the wildcard
  // address. AI_NUMERICSERV refuses service names such as "http" as the port.
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_flags = AI_PASSIVE | AI_NUMERICSERV;
  addrinfo* res = nullptr;
  if (int rc = ::getaddrinfo(host.empty() ? nullptr : host.c_str(), port.c_str(), &hints, &res); rc != 0) {
    return base::Failf("listen tcp {}: {}", address, gai_strerror(rc));
  }
  // Frees the resolver's list on every return below.
  std::unique_ptr<addrinfo, decltype(&freeaddrinfo)> guard(res, freeaddrinfo);
  int fd = ::socket(res->ai_family, res->ai_socktype | SOCK_CLOEXEC, res->ai_protocol);
  if (fd < 0) return base::Failf("listen tcp {}: socket: {}", address, ErrnoText(errno));
  // Lets a restarted server bind while old connections on the port are still in TIME_WAIT.
  int one = 1;
  ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  if (::bind(fd, res->ai_addr, res->ai_addrlen) != 0 || ::listen(fd, 4096) != 0) {
    // Saved first, since close may overwrite errno before the message is built.
    int e = errno;
    ::close(fd);
    return base::Failf("listen tcp {}: bind: {}", address, ErrnoText(e));
  }
  sockaddr_storage ss{};
  socklen_t len = sizeof ss;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&ss), &len);
  char buf[INET6_ADDRSTRLEN] = {};
  std::string bound;
  if (ss.ss_family == AF_INET6) {
    auto* a = reinterpret_cast<sockaddr_in6*>(&ss);
    ::inet_ntop(AF_INET6, &a->sin6_addr, buf, sizeof buf);
    // The brackets keep the port separable, so the text can be given back to Listen.
    bound = fmt::format("[{}]:{}", buf, ntohs(a->sin6_port));
  } else {
    auto* a = reinterpret_cast<sockaddr_in*>(&ss);
    ::inet_ntop(AF_INET, &a->sin_addr, buf, sizeof buf);
    bound = fmt::format("{}:{}", buf, ntohs(a->sin_port));
  }
  return Listener(fd, bound);
}

// The source is left at -1, so exactly one object closes the descriptor.
Listener::Listener(Listener&& o) noexcept : fd_(o.fd_), addr_(std::move(o.addr_)) { o.fd_ = -1; }
Listener& Listener::operator=(Listener&& o) noexcept {
  // Without this check a self-move would close the descriptor it is about to keep.
  if (this != &o) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = o.fd_;
    addr_ = std::move(o.addr_);
    o.fd_ = -1;
  }
  return *this;
}
Listener::~Listener() {
  if (fd_ >= 0) ::close(fd_);
}
// Hands the descriptor to the caller, who must close it; the destructor then does nothing.
int Listener::Release() {
  int fd = fd_;
  fd_ = -1;
  return fd;
}

namespace {

base::Result<std::string> ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return base::Failf("open {}: {}", path, ErrnoText(errno));
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

}  // namespace

base::Result<Certificate> Certificate::FromPEM(std::string_view cert_pem, std::string_view key_pem) {
  auto impl = std::make_shared<Impl>();
  BIO* cb = BIO_new_mem_buf(cert_pem.data(), static_cast<int>(cert_pem.size()));
  impl->leaf = PEM_read_bio_X509(cb, nullptr, nullptr, nullptr);
  if (!impl->leaf) {
    BIO_free(cb);
    return base::Fail("tls: failed to find any PEM data in certificate input");
  }
  // Certificates after the first become the chain, so the leaf must come first in the PEM.
  impl->chain = sk_X509_new_null();
  while (X509* extra = PEM_read_bio_X509(cb, nullptr, nullptr, nullptr)) sk_X509_push(impl->chain, extra);
  // The loop ends on a failed read, which leaves an error in OpenSSL's per-thread queue; left
  // there, it could be taken for the failure of a later call.
  ERR_clear_error();
  BIO_free(cb);
  BIO* kb = BIO_new_mem_buf(key_pem.data(), static_cast<int>(key_pem.size()));
  impl->key = PEM_read_bio_PrivateKey(kb, nullptr, nullptr, nullptr);
  BIO_free(kb);
  if (!impl->key) {
    ERR_clear_error();
    return base::Fail("tls: failed to find any PEM data in key input");
  }
  if (X509_check_private_key(impl->leaf, impl->key) != 1) {
    ERR_clear_error();
    return base::Fail("tls: private key does not match public key");
  }
  Certificate c;
  c.impl = std::move(impl);
  return c;
}

// The certificate is read first, so when both files are missing the error names that one.
base::Result<Certificate> Certificate::LoadFiles(const std::string& cert_file, const std::string& key_file) {
  auto cert = ReadFile(cert_file);
  if (!cert) return std::unexpected(cert.error());
  auto key = ReadFile(key_file);
  if (!key) return std::unexpected(key.error());
  return FromPEM(*cert, *key);
}

}  // namespace orvanel::server
