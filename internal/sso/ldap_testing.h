// The tests' directory (testdata/ldap/start.sh): Debian's slapd on
// 127.0.0.1 in a temporary folder, with a test CA whose certificate names
// "ldap.test", which the egress resolver maps to 127.0.0.1 while it runs.
#pragma once

#include <signal.h>
#include <sys/wait.h>

#include <fstream>
#include <sstream>
#include <stdexcept>
#include <string>

#include <gtest/gtest.h>

#include "internal/egress/manager.h"
#include "internal/sso/provider.h"
#include "internal/testutil/testutil.h"

namespace orvanel::sso::testing {

inline constexpr std::string_view kBase = "dc=orvanel,dc=test";

class Directory {
 public:
  Directory() {
    const std::string script = testutil::SourcePath("internal/sso/testdata/ldap/start.sh").string();
    const std::string cmd = script + " " + dir_.path() + " " + std::to_string(ldap_.port()) + " " +
                            std::to_string(ldaps_.port()) + " 2>" + dir_.path() + "/start.err";
    int rc = std::system(cmd.c_str());
    if (WIFEXITED(rc) && WEXITSTATUS(rc) == 77) {
      skip_ = read("start.err");
      return;
    }
    if (rc != 0) throw std::runtime_error("the test directory did not start: " + read("start.err"));
    std::istringstream(read("pid")) >> pid_;
    saved_ = egress::resolveAddrs();
    egress::resolveAddrs() = [saved = saved_](const base::Context& ctx,
                                              std::string_view host) -> base::Result<std::vector<egress::IP>> {
      if (host == "ldap.test") return std::vector<egress::IP>{*egress::ParseIP("127.0.0.1")};
      // A name whose answer is a refused address.
      if (host == "rebind.test") return std::vector<egress::IP>{*egress::ParseIP("169.254.169.254")};
      return saved(ctx, host);
    };
  }
  ~Directory() {
    if (saved_) egress::resolveAddrs() = saved_;
    stop();
  }
  Directory(const Directory&) = delete;
  Directory& operator=(const Directory&) = delete;

  // Why the directory cannot run here; "" when it runs.
  const std::string& skip() const { return skip_; }
  void stop() {
    if (pid_ > 0) {
      ::kill(pid_, SIGTERM);
      testutil::WaitUntil([&] { return ::kill(pid_, 0) != 0; });
      pid_ = -1;
    }
  }
  int port() const { return ldap_.port(); }
  int tlsPort() const { return ldaps_.port(); }
  std::string ca() const { return read("ca.pem"); }
  std::string log() const { return read("slapd.log"); }
  // Whether slapd's log shows text; its lines arrive a little after the
  // answers, so this looks again for the tests' wait.
  bool logged(std::string_view text) const {
    return testutil::WaitUntil([&] { return log().find(text) != std::string::npos; }, testutil::kWait,
                               std::chrono::milliseconds(50));
  }

  // Search then bind with the service account, over StartTLS to ldap.test.
  Provider service(std::string_view id = "dir") const {
    Provider p = base(id);
    p.URL = "ldap://ldap.test:" + std::to_string(port());
    p.StartTLS = true;
    p.BindDN = "cn=service," + std::string(kBase);
    p.BindPassword = "svc-pw";
    p.BaseDN = std::string(kBase);
    return p.WithDefaults();
  }
  // Bind through the DN template, over LDAP over TLS.
  Provider tmpl(std::string_view id = "dir") const {
    Provider p = base(id);
    p.URL = "ldaps://ldap.test:" + std::to_string(tlsPort());
    p.UserDNTemplate = "uid={username},ou=people," + std::string(kBase);
    p.BaseDN = std::string(kBase);
    p.UserFilter = "";
    p = p.WithDefaults();
    p.UserFilter = "";
    return p;
  }

 private:
  Provider base(std::string_view id) const {
    Provider p;
    p.ID = std::string(id);
    p.Kind = kLDAP;
    p.Name = "Directory";
    p.Enabled = true;
    p.Preset = "openldap";
    p.CAPEM = ca();
    p.TimeoutSeconds = 5;
    return p;
  }
  std::string read(std::string_view name) const {
    std::ifstream in(dir_.path() + "/" + std::string(name));
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
  }

  testutil::TempDir dir_{"orvanel-slapd"};
  testutil::HeldPort ldap_, ldaps_;
  pid_t pid_ = -1;
  std::string skip_;
  egress::Resolver saved_;
};

// A suite whose tests share one directory; skipped where slapd cannot run.
class DirectorySuite : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { dir_ = new Directory(); }
  static void TearDownTestSuite() {
    delete dir_;
    dir_ = nullptr;
  }
  void SetUp() override {
    if (!dir_->skip().empty()) GTEST_SKIP() << dir_->skip();
  }
  static inline Directory* dir_ = nullptr;
};

}  // namespace orvanel::sso::testing
