#include <gtest/gtest.h>
#include <sys/inotify.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <fstream>

#include "internal/agentbuilds/builds.h"
#include "internal/agentbuilds/testing_test.h"
#include "internal/fsutil/fsutil.h"
#include "internal/testutil/testutil.h"

namespace orvanel::agentbuilds {
namespace {

TEST(Trust, OwnCAPublicAndPins) {
  testutil::TempDir dir("trust");
  ASSERT_TRUE(testing::MakeOwnCA(dir.path()));
  std::string ca = fsutil::ReadFile(dir / "ca.crt").value();
  std::string self = fsutil::ReadFile(dir / "self.crt").value();
  std::string leaf = fsutil::ReadFile(dir / "leaf.crt").value();
  ASSERT_TRUE(fsutil::WriteAtomic(dir / "leaf-twice.pem", leaf + leaf, 0644));
  ASSERT_TRUE(fsutil::WriteAtomic(dir / "leaf-self.pem", leaf + self, 0644));
  struct Case {
    std::string name, ca, cert;
    bool acme;
    std::string want_ca;
    bool want_public;
    std::string system_roots;  // stands for the system's roots when set
  };
  const Case cases[] = {
      {"issued by the CA, chain after the leaf", dir / "ca.crt", dir / "chain.pem", false, ca, false},
      {"issued by the CA, leaf alone", dir / "ca.crt", dir / "leaf.crt", false, ca, false},
      {"ACME", dir / "ca.crt", dir / "chain.pem", true, ca, true},
      {"no certificate file named", dir / "ca.crt", "", false, ca, true},
      // Neither public nor the CA's: agents are given the certificate itself.
      {"self-signed", dir / "ca.crt", dir / "self.crt", false, self, false},
      {"self-signed, no CA file", dir / "none.crt", dir / "self.crt", false, self, false},
      {"a key first", dir / "ca.crt", dir / "keyfirst.pem", false, ca, true},
      // The file carries the chain: agents are given its issuer, not the leaf.
      {"no CA file", dir / "none.crt", dir / "chain.pem", false, ca, false},
      {"a CA file without certificates", dir / "leaf.key", dir / "chain.pem", false, ca, false},
      {"no CA file, the leaf alone", dir / "none.crt", dir / "leaf.crt", false, leaf, false},
      {"no CA file, the leaf twice", dir / "none.crt", dir / "leaf-twice.pem", false, leaf + leaf, false},
      {"no CA file, a stranger after the leaf", dir / "none.crt", dir / "leaf-self.pem", false, leaf + self, false},
      {"the system's roots know it", dir / "none.crt", dir / "chain.pem", false, "", true, dir / "ca.crt"},
      {"the system's roots know it, a CA file too", dir / "ca.crt", dir / "leaf.crt", false, ca, true, dir / "ca.crt"},
  };
  for (const auto& c : cases) {
    // OpenSSL's default roots follow these; the empty folder holds none.
    ::setenv("SSL_CERT_FILE", c.system_roots.empty() ? (dir / "none.crt").c_str() : c.system_roots.c_str(), 1);
    ::setenv("SSL_CERT_DIR", dir.path().c_str(), 1);
    auto [got_ca, is_public] = Trust(c.ca, c.cert, c.acme);
    EXPECT_EQ(got_ca, c.want_ca) << c.name;
    EXPECT_EQ(is_public, c.want_public) << c.name;
  }
  ::unsetenv("SSL_CERT_FILE");
  ::unsetenv("SSL_CERT_DIR");
  // The pin is the one curl computes from the leaf's public key.
  std::string pin = Pin(dir / "chain.pem");
  ASSERT_EQ(pin.size(), 8u + 44u);
  FILE* p = popen(("openssl x509 -in '" + (dir / "leaf.crt") +
                   "' -pubkey -noout | openssl pkey -pubin -outform der | openssl dgst -sha256 -binary | base64")
                      .c_str(),
                  "r");
  char buf[128] = {};
  size_t n = fread(buf, 1, sizeof buf - 1, p);
  pclose(p);
  EXPECT_EQ(pin, "sha256//" + std::string(buf, n > 0 ? n - 1 : 0));
  EXPECT_EQ(Pin(dir / "keyfirst.pem"), "");
  EXPECT_EQ(Pin(dir / "none.pem"), "");
}

// What agents are given survives the certificate's renewal by the same CA
// wherever the engine knows that CA (its CA file, or the chain after the
// certificate); only the certificate alone, known to no one, is trusted as it
// stands, and then the engine says so.
TEST(Trust, AgentsTakeARenewalFromTheSameCA) {
  testutil::TempDir dir("trust-renew");
  ASSERT_TRUE(testing::MakeOwnCA(dir.path()));
  int rc = -1;
  testing::Run("cd '" + dir.path() + "' && openssl req -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes "
               "-keyout renewed.key -out renewed.csr -subj '/CN=engine' 2>/dev/null && openssl x509 -req -in "
               "renewed.csr -CA ca.crt -CAkey ca.key -CAcreateserial -days 1 -extfile ext.cnf -out renewed.crt "
               "2>/dev/null",
               &rc);
  ASSERT_EQ(rc, 0);
  ::setenv("SSL_CERT_FILE", (dir / "none.crt").c_str(), 1);
  ::setenv("SSL_CERT_DIR", dir.path().c_str(), 1);
  struct Case {
    std::string name, ca, cert;
    bool itself;  // agents are given the certificate as it stands
  };
  const Case cases[] = {
      {"the CA file issued it", dir / "ca.crt", dir / "leaf.crt", false},
      {"the chain in the certificate file", dir / "none.crt", dir / "chain.pem", false},
      {"the leaf alone, its CA unknown", dir / "none.crt", dir / "leaf.crt", true},
      {"self-signed", dir / "none.crt", dir / "self.crt", true},
  };
  for (const auto& c : cases) {
    auto [text, is_public] = Trust(c.ca, c.cert, false);
    EXPECT_FALSE(is_public) << c.name;
    EXPECT_EQ(TrustsItself(c.ca, c.cert, false), c.itself) << c.name;
    if (c.cert == dir / "self.crt") continue;  // no CA renews it
    // Checked as agents check: each certificate given is an anchor.
    testing::WriteFile(dir / "given.pem", text);
    int verified = -1;
    std::string said = testing::RunAll("openssl verify -partial_chain -CAfile '" + (dir / "given.pem") + "' '" +
                                           (dir / "renewed.crt") + "'",
                                       &verified);
    EXPECT_EQ(verified == 0, !c.itself) << c.name << ": " << said;
  }
  EXPECT_FALSE(TrustsItself(dir / "ca.crt", dir / "chain.pem", true)) << "ACME";
  EXPECT_FALSE(TrustsItself(dir / "ca.crt", "", false)) << "no certificate";
  ::unsetenv("SSL_CERT_FILE");
  ::unsetenv("SSL_CERT_DIR");
}

// How many times the file name in the watched folder was opened since the
// last call: the events are queued as the opens happen, so none is pending.
// Two opens in a row read as one (inotify merges an event with the same one
// unread before it), so a count reads after each step.
int OpensOf(int watch, const std::string& name) {
  alignas(inotify_event) char buf[8192];
  int n = 0;
  for (ssize_t got; (got = ::read(watch, buf, sizeof buf)) > 0;) {
    for (char* p = buf; p < buf + got;) {
      auto* e = reinterpret_cast<inotify_event*>(p);
      if ((e->mask & IN_OPEN) && e->len > 0 && name == e->name) ++n;
      p += sizeof(inotify_event) + e->len;
    }
  }
  return n;
}

// Every page of collectors and tokens asks whether the certificate is
// public; the system's roots are read once for all of them, and again when
// their file is replaced or rewritten.
// The file senders are told to copy: the CA's, else the certificate file,
// but never one that holds a private key (a certificate and its key in one
// file), nor any when the certificate is public.
TEST(Trust, TheFileToCopyIsNeverOneWithAKey) {
  testutil::TempDir dir("trust");
  ASSERT_TRUE(testing::MakeOwnCA(dir.path()));
  std::string self = fsutil::ReadFile(dir / "self.crt").value();
  std::string key = fsutil::ReadFile(dir / "self.key").value();
  ASSERT_TRUE(fsutil::WriteAtomic(dir / "self-and-key.pem", self + key, 0600));
  ASSERT_TRUE(fsutil::WriteAtomic(dir / "chain-and-key.pem",
                                  fsutil::ReadFile(dir / "chain.pem").value() + fsutil::ReadFile(dir / "leaf.key").value(),
                                  0600));
  struct Case {
    std::string name, ca, cert;
    bool acme;
    std::string want;
  };
  const Case cases[] = {
      {"issued by the CA", dir / "ca.crt", dir / "chain.pem", false, dir / "ca.crt"},
      {"issued by the CA, its key beside it in the file", dir / "ca.crt", dir / "chain-and-key.pem", false, dir / "ca.crt"},
      {"self-signed", dir / "ca.crt", dir / "self.crt", false, dir / "self.crt"},
      {"self-signed, its key in the same file", dir / "ca.crt", dir / "self-and-key.pem", false, ""},
      {"no CA file, the key in the same file", dir / "none.crt", dir / "chain-and-key.pem", false, ""},
      {"ACME", dir / "ca.crt", dir / "chain.pem", true, ""},
  };
  ::setenv("SSL_CERT_FILE", (dir / "none.crt").c_str(), 1);
  ::setenv("SSL_CERT_DIR", dir.path().c_str(), 1);
  for (const auto& c : cases) EXPECT_EQ(TrustFile(c.ca, c.cert, c.acme), c.want) << c.name;
  ::unsetenv("SSL_CERT_FILE");
  ::unsetenv("SSL_CERT_DIR");
}

TEST(Trust, SystemRootsAreReadOnceUntilTheirFileChanges) {
  testutil::TempDir dir("trust-roots");
  ASSERT_TRUE(testing::MakeOwnCA(dir.path()));
  const std::string roots_dir = dir / "roots", roots = roots_dir + "/bundle.pem", none = dir / "no-hashes";
  std::filesystem::create_directories(roots_dir);
  std::filesystem::create_directories(none);
  const std::string ca = fsutil::ReadFile(dir / "ca.crt").value();
  const std::string self = fsutil::ReadFile(dir / "self.crt").value();
  ASSERT_TRUE(fsutil::WriteAtomic(roots, self, 0644));
  ::setenv("SSL_CERT_FILE", roots.c_str(), 1);
  ::setenv("SSL_CERT_DIR", none.c_str(), 1);
  int watch = ::inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
  ASSERT_GE(watch, 0);
  ASSERT_GE(::inotify_add_watch(watch, roots_dir.c_str(), IN_OPEN), 0);
  struct Step {
    std::string name;
    std::function<void()> change;
    bool want_public;
  };
  const Step steps[] = {
      {"first asked", [] {}, false},
      {"unchanged", [] {}, false},
      {"replaced by a bundle that holds the CA", [&] { ASSERT_TRUE(fsutil::WriteAtomic(roots, self + ca, 0644)); },
       true},
      {"rewritten in place without it", [&] { std::ofstream(roots, std::ios::trunc) << self; }, false},
  };
  for (const auto& s : steps) {
    s.change();
    (void)OpensOf(watch, "bundle.pem");  // the test's own writes
    int opens = 0;
    for (int i = 0; i < 20; ++i) {
      auto [text, is_public] = Trust(dir / "ca.crt", dir / "chain.pem", false);
      opens += OpensOf(watch, "bundle.pem");
      EXPECT_EQ(is_public, s.want_public) << s.name;
      EXPECT_EQ(text, ca) << s.name;
    }
    EXPECT_EQ(opens, s.name == "unchanged" ? 0 : 1) << s.name;
  }
  ::close(watch);
  ::unsetenv("SSL_CERT_FILE");
  ::unsetenv("SSL_CERT_DIR");
}

}  // namespace
}  // namespace orvanel::agentbuilds
