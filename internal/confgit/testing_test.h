// Helpers of the history's tests: reading a file, running a program, and an
// OpenSSH sshd serving git for the mirror. Only tests include this.
#pragma once

#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "internal/proc/proc.h"
#include "internal/testutil/testutil.h"

namespace orvanel::confgit::testing {

inline std::string slurp(const std::string& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

inline std::string run(std::vector<std::string> argv) {
  auto r = proc::Run(base::Context::Background(), argv);
  return r ? r->out : r.error().message();
}

// An OpenSSH sshd on 127.0.0.1 whose only account is this user, restricted
// to git-shell for one key, serving the test's bare repositories.
class GitSSHD {
 public:
  explicit GitSSHD(const testutil::TempDir& dir) : dir_(dir.path() + "/sshd") {
    std::filesystem::create_directories(dir_);
    ::mkdir("/run/sshd", 0755);  // sshd refuses to start without it
    std::string conf = "ListenAddress 127.0.0.1\nPort " + std::to_string(port_.port()) + "\n";
    for (std::string kind : {"ed25519", "ecdsa"}) {
      std::string file = dir_ + "/host_" + kind;
      run({"ssh-keygen", "-q", "-t", kind, "-N", "", "-f", file});
      conf += "HostKey " + file + "\n";
      host_pubs.push_back(slurp(file + ".pub"));
    }
    conf += "PidFile " + dir_ + "/pid\nAuthorizedKeysFile " + dir_ +
            "/authorized_keys\nStrictModes no\nUsePAM no\nPermitRootLogin prohibit-password\n"
            "PasswordAuthentication no\nKbdInteractiveAuthentication no\nLogLevel VERBOSE\n";
    std::ofstream(dir_ + "/sshd_config") << conf;
    // Held until sshd listens over it (with SO_REUSEADDR): let go before,
    // the port could be any connection's by then.
    pid_ = testutil::Spawn({"/usr/sbin/sshd", "-D", "-e", "-f", dir_ + "/sshd_config"}, {.out = dir_ + "/log"});
    ok_ = pid_ > 0 && testutil::WaitPort(port_.port());
    port_.Release();
  }
  ~GitSSHD() {
    if (pid_ > 0) {
      ::kill(pid_, SIGTERM);
      ::waitpid(pid_, nullptr, 0);
    }
  }
  void Authorize(const std::string& public_line) {
    std::ofstream(dir_ + "/authorized_keys")
        << "restrict,command=\"git-shell -c \\\"$SSH_ORIGINAL_COMMAND\\\"\" " << public_line << "\n";
  }
  bool ok() const { return ok_; }
  int port() const { return port_.port(); }
  std::string log() const { return slurp(dir_ + "/log"); }
  std::vector<std::string> host_pubs;

 private:
  std::string dir_;
  testutil::HeldPort port_;
  pid_t pid_ = -1;
  bool ok_ = false;
};

// Fingerprint of a .pub file's key, by ssh-keygen.
inline std::string Fingerprint(const std::string& pub) {
  testutil::TempDir d("fp");
  std::ofstream(d / "k.pub") << pub;
  std::string out = run({"ssh-keygen", "-l", "-E", "sha256", "-f", d / "k.pub"});
  size_t sp = out.find(' ');
  return out.substr(sp + 1, out.find(' ', sp + 1) - sp - 1);
}

}  // namespace orvanel::confgit::testing
