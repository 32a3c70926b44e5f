// Real peers for the egress tests, each started on a free port of its own
// and stopped with the test: the Python HTTP(S) server of testdata (its
// certificate from a throwaway CA), tinyproxy, squid with an HTTPS port, and
// microsocks. A missing program makes the constructor leave ok() false with
// a reason for GTEST_SKIP.
#pragma once

#include <ifaddrs.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <arpa/inet.h>

#include "internal/testutil/testutil.h"

namespace orvanel::egress::testing {

inline std::string Slurp(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

inline void Spit(const std::string& path, const std::string& text) {
  std::ofstream out(path, std::ios::binary);
  out << text;
}

// This host's first IPv4 address that is not loopback; proxied targets
// listen there, since loopback targets are always reached directly.
inline std::optional<std::string> FirstNonLoopback() {
  ifaddrs* list = nullptr;
  if (getifaddrs(&list) != 0) return std::nullopt;
  std::optional<std::string> out;
  for (ifaddrs* a = list; a && !out; a = a->ifa_next) {
    if (!a->ifa_addr || a->ifa_addr->sa_family != AF_INET) continue;
    auto* in = reinterpret_cast<sockaddr_in*>(a->ifa_addr);
    if ((ntohl(in->sin_addr.s_addr) >> 24) == 127) continue;
    char buf[INET_ADDRSTRLEN];
    inet_ntop(AF_INET, &in->sin_addr, buf, sizeof buf);
    out = buf;
  }
  freeifaddrs(list);
  return out;
}

class Process {
 public:
  Process() = default;
  Process(const Process&) = delete;
  ~Process() { Stop(); }
  void Start(const std::vector<std::string>& argv, const std::string& log) {
    pid_ = testutil::Spawn(argv, {.out = log, .new_group = true, .die_with_parent = true});
  }
  void Stop() {
    if (pid_ > 0) {
      kill(-pid_, SIGKILL);
      kill(pid_, SIGKILL);
      waitpid(pid_, nullptr, 0);
      pid_ = -1;
    }
  }
  bool Running() const { return pid_ > 0 && waitpid(pid_, nullptr, WNOHANG) == 0; }
  pid_t Pid() const { return pid_; }

 private:
  pid_t pid_ = -1;
};

inline bool Exists(const std::string& path) { return access(path.c_str(), X_OK) == 0; }

// The peers' start waits: never less than the tests' wait, which a loaded
// machine needs for a start whatever the caller expects.
inline bool WaitFile(const std::string& path, std::chrono::milliseconds budget) {
  return testutil::WaitUntil([&] { return std::filesystem::exists(path); },
                             std::max<std::chrono::milliseconds>(budget, testutil::kWait));
}

inline bool WaitTCP(const std::string& host, int port,
                    std::chrono::milliseconds budget = testutil::kWait) {
  return testutil::WaitUntil(
      [&] {
        int s = socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_port = htons(static_cast<uint16_t>(port));
        inet_pton(AF_INET, host.c_str(), &a.sin_addr);
        bool ok = connect(s, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;  // test peers only
        close(s);
        return ok;
      },
      std::max<std::chrono::milliseconds>(budget, testutil::kWait), std::chrono::milliseconds(50));
}

// The HTTP(S) server of testdata/peer_server.py.
class PeerServer {
 public:
  // extra: more arguments of the server (--jwt-key FILE).
  PeerServer(const std::string& bind, bool tls, std::string cert_host = "", std::vector<std::string> extra = {})
      : dir_("egress-peer"), host_(bind) {
    const std::string python = "/usr/bin/python3";
    if (!Exists(python)) {
      why_ = "/usr/bin/python3 is missing";
      return;
    }
    std::vector<std::string> argv = {python, testutil::SourcePath("internal/egress/testdata/peer_server.py").string(),
                                     "--bind", bind, "--port-file", dir_ / "port"};
    if (tls) {
      argv.insert(argv.end(), {"--tls", "--cert-host", cert_host.empty() ? bind : cert_host, "--ca-file", dir_ / "ca.pem"});
    }
    argv.insert(argv.end(), extra.begin(), extra.end());
    proc_.Start(argv, dir_ / "log");
    if (!WaitFile(dir_ / "port", testutil::kWait)) {
      why_ = "the peer server did not start: " + Slurp(dir_ / "log");
      if (why_.find("No module named 'cryptography'") != std::string::npos) why_ = "python3-cryptography is not installed";
      return;
    }
    port_ = std::stoi(Slurp(dir_ / "port"));
    if (tls) ca_ = Slurp(dir_ / "ca.pem");
  }
  bool ok() const { return port_ > 0; }
  const std::string& why() const { return why_; }
  int port() const { return port_; }
  const std::string& ca() const { return ca_; }
  std::string URL(std::string_view path = "/") const {
    return std::string(ca_.empty() ? "http" : "https") + "://" + host_ + ":" + std::to_string(port_) + std::string(path);
  }

 private:
  testutil::TempDir dir_;
  std::string host_;
  Process proc_;
  int port_ = 0;
  std::string ca_, why_;
};

// A trustme CA and a certificate for host, written as files.
inline bool TrustmeFiles(const std::string& dir, const std::string& host) {
  std::string script = "import trustme\nca=trustme.CA(); c=ca.issue_cert('" + host + "')\n" +
                       "open('" + dir + "/ca.pem','w').write(ca.cert_pem.bytes().decode())\n" +
                       "c.private_key_pem.write_to_path('" + dir + "/key.pem')\n" +
                       "c.cert_chain_pems[0].write_to_path('" + dir + "/cert.pem')\n";
  Spit(dir + "/make.py", script);
  std::string cmd = "/usr/bin/python3 " + dir + "/make.py >/dev/null 2>&1";
  return std::system(cmd.c_str()) == 0;
}

class Tinyproxy {
 public:
  Tinyproxy(const std::string& user, const std::string& password) : dir_("egress-tinyproxy") {
    const std::string bin = "/usr/bin/tinyproxy";
    if (!Exists(bin)) {
      why_ = "tinyproxy is not installed (Debian package tinyproxy)";
      return;
    }
    port_ = testutil::FreePort();
    std::string conf = "Port " + std::to_string(port_) + "\nListen 127.0.0.1\nTimeout 30\nLogFile \"" + log() +
                       "\"\nLogLevel Info\nMaxClients 50\nAllow 127.0.0.1\n";
    if (!user.empty()) conf += "BasicAuth " + user + " " + password + "\n";
    Spit(dir_ / "tinyproxy.conf", conf);
    proc_.Start({bin, "-d", "-c", dir_ / "tinyproxy.conf"}, dir_ / "out");
    if (!WaitTCP("127.0.0.1", port_)) {
      why_ = "tinyproxy did not start: " + Slurp(dir_ / "out");
      port_ = 0;
    }
  }
  bool ok() const { return port_ > 0; }
  const std::string& why() const { return why_; }
  int port() const { return port_; }
  std::string log() const { return dir_ / "tinyproxy.log"; }

 private:
  testutil::TempDir dir_;
  Process proc_;
  int port_ = 0;
  std::string why_;
};

// squid with an https_port on 127.0.0.1 whose certificate comes from a
// trustme CA (ca()).
class Squid {
 public:
  Squid() : dir_("egress-squid") {
    const std::string bin = "/usr/sbin/squid";
    if (!Exists(bin)) {
      why_ = "squid is not installed (Debian package squid)";
      return;
    }
    if (!TrustmeFiles(dir_.path(), "127.0.0.1")) {
      why_ = "python3-trustme is not installed";
      return;
    }
    // squid drops to its own user: its files must be readable and its log
    // folder writable by it.
    chmod(dir_.path().c_str(), 0755);
    for (auto f : {"ca.pem", "key.pem", "cert.pem"}) chmod((dir_ / f).c_str(), 0644);
    std::string logs = dir_ / "logs";
    std::filesystem::create_directory(logs);
    chmod(logs.c_str(), 0777);
    port_ = testutil::FreePort();
    std::string conf = "https_port 127.0.0.1:" + std::to_string(port_) + " tls-cert=" + (dir_ / "cert.pem") +
                       " tls-key=" + (dir_ / "key.pem") + "\nhttp_access allow all\ncache deny all\n" +
                       "pid_filename " + logs + "/squid.pid\naccess_log stdio:" + logs + "/access.log\n" +
                       "cache_log " + logs + "/cache.log\ncache_store_log none\ncoredump_dir " + logs +
                       "\nshutdown_lifetime 0 seconds\ndns_v4_first on\n";
    Spit(dir_ / "squid.conf", conf);
    proc_.Start({bin, "-N", "-f", dir_ / "squid.conf"}, dir_ / "out");
    if (!WaitTCP("127.0.0.1", port_)) {
      why_ = "squid did not start: " + Slurp(dir_ / "out");
      port_ = 0;
      return;
    }
    ca_ = Slurp(dir_ / "ca.pem");
  }
  bool ok() const { return port_ > 0; }
  const std::string& why() const { return why_; }
  int port() const { return port_; }
  const std::string& ca() const { return ca_; }
  std::string access_log() const { return Slurp(dir_ / "logs/access.log"); }

 private:
  testutil::TempDir dir_;
  Process proc_;
  int port_ = 0;
  std::string ca_, why_;
};

// A SOCKS5 proxy with a user name and password: microsocks when installed,
// else nothing (dante's user names are system accounts, which a test must
// not make).
class Socks5 {
 public:
  Socks5(const std::string& user, const std::string& password) : dir_("egress-socks") {
    const std::string bin = "/usr/bin/microsocks";
    if (!Exists(bin)) {
      why_ = "microsocks is not installed (Debian package microsocks)";
      return;
    }
    port_ = testutil::FreePort();
    proc_.Start({bin, "-i", "127.0.0.1", "-p", std::to_string(port_), "-u", user, "-P", password}, dir_ / "out");
    if (!WaitTCP("127.0.0.1", port_)) {
      why_ = "microsocks did not start: " + Slurp(dir_ / "out");
      port_ = 0;
    }
  }
  bool ok() const { return port_ > 0; }
  const std::string& why() const { return why_; }
  int port() const { return port_; }
  std::string log() const { return Slurp(dir_ / "out"); }

 private:
  testutil::TempDir dir_;
  Process proc_;
  int port_ = 0;
  std::string why_;
};

// mitmproxy in regular mode: a TLS-inspecting proxy with its own CA (ca()),
// which does not check the targets' certificates itself.
class Mitmproxy {
 public:
  Mitmproxy() : dir_("egress-mitm") {
    const std::string bin = "/usr/bin/mitmdump";
    if (!Exists(bin)) {
      why_ = "mitmproxy is not installed (Debian package mitmproxy)";
      return;
    }
    port_ = testutil::FreePort();
    proc_.Start({bin, "--listen-host", "127.0.0.1", "-p", std::to_string(port_), "--set", "confdir=" + dir_.path(),
                 "--ssl-insecure", "-q"},
                dir_ / "out");
    if (!WaitTCP("127.0.0.1", port_) ||
        !WaitFile(dir_ / "mitmproxy-ca-cert.pem", testutil::kWait)) {
      why_ = "mitmproxy did not start: " + Slurp(dir_ / "out");
      port_ = 0;
      return;
    }
    ca_ = Slurp(dir_ / "mitmproxy-ca-cert.pem");
  }
  bool ok() const { return port_ > 0; }
  const std::string& why() const { return why_; }
  int port() const { return port_; }
  const std::string& ca() const { return ca_; }

 private:
  testutil::TempDir dir_;
  Process proc_;
  int port_ = 0;
  std::string ca_, why_;
};

}  // namespace orvanel::egress::testing
