// HTTPS fronts for plain-HTTP stand-ins, as another node's ClickHouse looks
// to this one: haproxy (Debian's, scripts/apt-packages.txt) terminating TLS
// with a server certificate of the test's CA and, with verify required,
// refusing a client without a certificate of that CA.
//
//   testutil::HAProxyFronts fronts(dir, ca_pem, server_pem,
//                                  {{"127.0.0.2:8443", standin.port(), true}});
//   ASSERT_TRUE(fronts.Start()) << fronts.Error();
//   fronts.Stop();  fronts.Cont();   // SIGSTOP / SIGCONT: unreachable, then back
#pragma once

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "internal/fsutil/fsutil.h"
#include "internal/proc/proc.h"

namespace orvanel::testutil {

class HAProxyFronts {
 public:
  struct Front {
    std::string bind;  // "127.0.0.2:8443"
    uint16_t backend = 0;  // a port on 127.0.0.1
    bool verifyRequired = true;
  };

  static bool Available() { return proc::LookPath("haproxy").has_value(); }

  // server_pem: the server's certificate and key, one after the other.
  HAProxyFronts(std::filesystem::path dir, std::string ca_pem, std::string server_pem, std::vector<Front> fronts)
      : dir_(std::move(dir)), ca_(std::move(ca_pem)), server_(std::move(server_pem)), fronts_(std::move(fronts)) {}
  ~HAProxyFronts() { Kill(); }
  HAProxyFronts(const HAProxyFronts&) = delete;
  HAProxyFronts& operator=(const HAProxyFronts&) = delete;

  // Writes the configuration, checks it and starts haproxy in the
  // background; it binds every front before it detaches.
  bool Start() {
    std::filesystem::create_directories(dir_);
    const std::string d = dir_.string();
    std::ofstream(d + "/ca.crt") << ca_;
    std::ofstream(d + "/server.pem") << server_;
    std::string cfg = "global\n    pidfile " + d + "/haproxy.pid\ndefaults\n    mode http\n"
                      "    timeout connect 5s\n    timeout client 30s\n    timeout server 30s\n";
    for (size_t i = 0; i < fronts_.size(); ++i) {
      const auto& f = fronts_[i];
      cfg += "frontend f" + std::to_string(i) + "\n    bind " + f.bind + " ssl crt " + d + "/server.pem ca-file " + d +
             "/ca.crt verify " + (f.verifyRequired ? "required" : "none") + "\n    default_backend b" +
             std::to_string(i) + "\nbackend b" + std::to_string(i) + "\n    server s 127.0.0.1:" +
             std::to_string(f.backend) + "\n";
    }
    std::ofstream(d + "/haproxy.cfg") << cfg;
    auto check = proc::Run(base::Context::Background(), {"haproxy", "-c", "-q", "-f", d + "/haproxy.cfg"});
    if (!check || check->status != 0) {
      error_ = check ? check->out + check->err : check.error().message();
      return false;
    }
    auto run = proc::Run(base::Context::Background().WithTimeout(std::chrono::seconds(30)),
                         {"haproxy", "-D", "-f", d + "/haproxy.cfg"});
    if (!run || run->status != 0) {
      error_ = run ? run->out + run->err : run.error().message();
      return false;
    }
    for (int i = 0; i < 200 && pid() <= 0; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(50));
    if (pid() <= 0) {
      error_ = "haproxy wrote no pid file";
      return false;
    }
    return true;
  }
  const std::string& Error() const { return error_; }

  pid_t pid() const {
    auto text = fsutil::ReadFile((dir_ / "haproxy.pid").string());
    return text ? static_cast<pid_t>(std::atoi(text->c_str())) : -1;
  }
  void Stop() const {
    if (pid() > 0) ::kill(pid(), SIGSTOP);
  }
  void Cont() const {
    if (pid() > 0) ::kill(pid(), SIGCONT);
  }
  void Kill() {
    pid_t p = pid();
    if (p <= 0) return;
    ::kill(p, SIGCONT);
    ::kill(p, SIGTERM);
    for (int i = 0; i < 100 && ::kill(p, 0) == 0; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(50));
    std::filesystem::remove(dir_ / "haproxy.pid");
  }

 private:
  std::filesystem::path dir_;
  std::string ca_, server_;
  std::vector<Front> fronts_;
  std::string error_;
};

}  // namespace orvanel::testutil
