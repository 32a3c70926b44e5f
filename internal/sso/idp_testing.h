// The tests' OpenID Connect issuer (testdata/oidc/idp.py) as a running
// process on 127.0.0.1, and a plain HTTP GET that does not follow redirects,
// for walking the browser's part of a sign-in.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <map>
#include <stdexcept>
#include <string>

#include <gtest/gtest.h>

#include "internal/base/text.h"
#include "internal/egress/urls/urls.h"
#include "internal/server/http.h"
#include "internal/sso/provider.h"
#include "internal/testutil/testutil.h"

namespace orvanel::sso::testing {

inline constexpr std::string_view kClientID = "orvanel-test", kClientSecret = "s3cret-test";

// Owns the child process and its folder. Copying is off because two owners would both signal and
// reap the same process.
class IdP {
 public:
  // Empty when python3 or its cryptography package is missing.
  static std::string missing() {
    // The import runs in a shell, and a non-zero status covers both a missing interpreter and a
    // missing package.
    if (std::system("python3 -c 'import cryptography' >/dev/null 2>&1") != 0) {
      return "python3 with the cryptography package is needed for the test issuer";
    }
    return "";
  }

  IdP() {
    // The issuer picks its own port and reports it through this file, so waiting for the file also
    // waits for the process to be up.
    const std::string portFile = dir_.path() + "/port";
    pid_ = testutil::Spawn({"python3", testutil::SourcePath("internal/sso/testdata/oidc/idp.py").string(), portFile},
                           {.out = dir_.path() + "/idp.log"});
    if (pid_ < 0 || !testutil::WaitFile(portFile)) throw std::runtime_error("the test issuer did not start");
    std::ifstream in(portFile);
    in >> port_;
  }
  ~IdP() {
    // kill with 0 or -1 would reach a whole group of processes, hence the test. Waiting reaps the
    // child and makes sure it has ended before dir_, destroyed after this body, goes away.
    if (pid_ > 0) {
      ::kill(pid_, SIGTERM);
      ::waitpid(pid_, nullptr, 0);
    }
  }
  IdP(const IdP&) = delete;
  IdP& operator=(const IdP&) = delete;

  int port() const { return port_; }
  std::string base() const { return "http://127.0.0.1:" + std::to_string(port_); }
  std::string issuer(std::string_view tenant = "main") const { return base() + "/t/" + std::string(tenant); }

  // An enabled provider of this issuer with the groups claim "groups".
  Provider provider(std::string_view tenant = "main", std::string_view id = "test") const {
    Provider p;
    p.ID = std::string(id);
    p.Kind = kOIDC;
    p.Name = "Test issuer";
    p.Enabled = true;
    p.Issuer = issuer(tenant);
    p.ClientID = std::string(kClientID);
    p.ClientSecret = std::string(kClientSecret);
    p.GroupsClaim = "groups";
    p.TimeoutSeconds = 5;
    return p.WithDefaults();
  }

 private:
  testutil::TempDir dir_{"orvanel-idp"};
  pid_t pid_ = -1;
  int port_ = 0;
};

// A suite whose tests share one issuer; skipped where it cannot run.
class IssuerSuite : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    // Left null when the issuer cannot run; SetUp then skips each test with the reason.
    if (IdP::missing().empty()) idp_ = new IdP();
  }
  static void TearDownTestSuite() {
    delete idp_;
    idp_ = nullptr;
  }
  void SetUp() override {
    if (idp_ == nullptr) GTEST_SKIP() << IdP::missing();
  }
  // One variable for every suite derived from this class. Teardown sets it back to null, so the
  // next suite starts its own issuer and never sees a deleted one.
  static inline IdP* idp_ = nullptr;
};

// status stays 0 when the answer is too short to hold a status line, and location stays empty when
// no such header came.
struct Reply {
  int status = 0;
  std::string location;
  std::string body;
};

// One GET over a fresh connection to a loopback http URL.
inline Reply Get(const std::string& url) {
  auto u = egress::ParseURL(url);
  if (!u) throw std::runtime_error("bad URL " + url);
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_port = htons(static_cast<uint16_t>(std::stoi(u->port)));
  ::inet_pton(AF_INET, u->host.c_str(), &sa.sin_addr);
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0 || ::connect(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0) {
    if (fd >= 0) ::close(fd);
    throw std::runtime_error("cannot connect to " + url);
  }
  std::string target = u->path + (u->query.empty() ? "" : "?" + u->query);
  std::string req = "GET " + target + " HTTP/1.1\r\nHost: " + u->HostPort() + "\r\nConnection: close\r\n\r\n";
  (void)::send(fd, req.data(), req.size(), MSG_NOSIGNAL);
  std::string resp;
  char buf[8192];
  // The request asks for the connection to be closed, so the end of the stream marks the end of
  // the answer. The body is kept as received, with no transfer coding undone.
  for (ssize_t n; (n = ::recv(fd, buf, sizeof buf, 0)) > 0;) resp.append(buf, static_cast<size_t>(n));
  ::close(fd);
  Reply out;
  // In "HTTP/1.1 302 Found" the status begins at offset 9, so the three characters taken are
  // "302".
  if (resp.size() > 12) out.status = std::stoi(resp.substr(9, 3));
  size_t end = resp.find("\r\n\r\n");
  std::string head = resp.substr(0, end);
  // Starts at the first line break, which skips the status line, then takes one header line per
  // round. If Location is repeated, the last one wins.
  for (size_t at = 0; (at = head.find("\r\n", at)) != std::string::npos;) {
    at += 2;
    size_t eol = head.find("\r\n", at);
    std::string line = head.substr(at, eol == std::string::npos ? std::string::npos : eol - at);
    if (line.size() > 10 && egress::EqualFoldASCII(line.substr(0, 9), "location:")) {
      out.location = std::string(base::TrimASCIISpace(line.substr(9)));
    }
  }
  if (end != std::string::npos) out.body = resp.substr(end + 4);
  return out;
}

// The decoded query parameters of a URL.
inline std::map<std::string, std::string> QueryOf(std::string_view url) {
  std::map<std::string, std::string> out;
  size_t q = url.find('?');
  if (q == std::string_view::npos) return out;
  std::string_view rest = url.substr(q + 1);
  if (size_t h = rest.find('#'); h != std::string_view::npos) rest = rest.substr(0, h);
  while (!rest.empty()) {
    size_t amp = rest.find('&');
    std::string_view kv = rest.substr(0, amp);
    size_t eq = kv.find('=');
    auto k = server::Unescape(kv.substr(0, eq), true);
    auto v = server::Unescape(eq == std::string_view::npos ? "" : kv.substr(eq + 1), true);
    if (k && v && !out.contains(*k)) out[*k] = *v;
    rest = amp == std::string_view::npos ? "" : rest.substr(amp + 1);
  }
  return out;
}

}  // namespace orvanel::sso::testing
