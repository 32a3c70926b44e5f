#include "internal/sftp/sftp.h"

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <pwd.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <sstream>
#include <thread>

#include <fmt/format.h>
#include <libssh/libssh.h>
#include <openssl/evp.h>

#include "internal/base/text.h"
#include "internal/egress/manager.h"
#include "internal/egress/peers_testing.h"
#include "internal/egress/urls/urls.h"
#include "internal/testutil/testutil.h"

namespace orvanel::sftp {
namespace {

const base::Context kBg = base::Context::Background();
using egress::testing::Slurp;

bool Sh(const std::string& cmd) { return std::system((cmd + " >/dev/null 2>&1").c_str()) == 0; }

std::string CurrentUser() {
  passwd* pw = getpwuid(getuid());
  return pw ? pw->pw_name : "";
}

// The client's own key pair, made once.
struct ClientKey {
  testutil::TempDir dir{"sftp-client"};
  std::string priv, pub, encrypted;
  ClientKey() {
    Sh("ssh-keygen -q -t ed25519 -N '' -C client -f " + dir / "id");
    Sh("ssh-keygen -q -t ed25519 -N secret -C locked -f " + dir / "locked");
    priv = Slurp(dir / "id");
    pub = Slurp(dir / "id.pub");
    encrypted = Slurp(dir / "locked");
  }
};
ClientKey& Key() {
  static ClientKey k;
  return k;
}

// An OpenSSH sshd of our own on a free port of 127.0.0.1, with host keys of
// the kinds asked for and DEBUG3 logging.
class SSHD {
 public:
  // subsystem: the sftp subsystem's command; internal-sftp when empty.
  // extra: more lines of sshd_config.
  // keys: more authorized_keys lines.
  explicit SSHD(const std::vector<std::string>& kinds, const std::string& subsystem = "", const std::string& extra = "",
                const std::string& keys = "")
      : dir_("sshd"), extra_keys_(keys) {
    if (!egress::testing::Exists("/usr/sbin/sshd")) {
      why_ = "/usr/sbin/sshd is missing (openssh-server)";
      return;
    }
    // sshd refuses to start without its privilege separation directory.
    mkdir("/run/sshd", 0755);
    port_ = testutil::FreePort();
    std::string conf = "ListenAddress 127.0.0.1\nPort " + std::to_string(port_) + "\n";
    for (const auto& kind : kinds) {
      std::string file = dir_ / ("host_" + kind);
      std::string bits = kind == "rsa" ? " -b 2048" : "";
      if (!Sh("ssh-keygen -q -t " + kind + bits + " -N '' -f " + file)) {
        why_ = "ssh-keygen failed";
        return;
      }
      conf += "HostKey " + file + "\n";
      pubs_[kind] = Slurp(file + ".pub");
    }
    egress::testing::Spit(dir_ / "authorized_keys", Key().pub + extra_keys_);
    conf += "PidFile " + dir_ / "pid" + "\nAuthorizedKeysFile " + dir_ / "authorized_keys" +
            "\nStrictModes no\nUsePAM no\nPermitRootLogin yes\nPasswordAuthentication no\n"
            "KbdInteractiveAuthentication no\nSubsystem sftp " + (subsystem.empty() ? "internal-sftp" : subsystem) +
            "\nLogLevel DEBUG3\n" + extra;
    egress::testing::Spit(dir_ / "sshd_config", conf);
    proc_.Start({"/usr/sbin/sshd", "-D", "-e", "-f", dir_ / "sshd_config"}, dir_ / "log");
    if (!egress::testing::WaitTCP("127.0.0.1", port_)) {
      why_ = "sshd did not start: " + Slurp(dir_ / "log");
      port_ = 0;
    }
  }
  bool ok() const { return port_ > 0; }
  const std::string& why() const { return why_; }
  std::string pub(const std::string& kind) { return pubs_[kind]; }
  std::string log() const { return Slurp(dir_ / "log"); }
  int port() const { return port_; }
  // Stops (or lets go on) every process of the server, its connections'
  // own among them, which leave its process group.
  void Freeze(bool stop) const {
    std::map<pid_t, pid_t> parent;
    for (const auto& e : std::filesystem::directory_iterator("/proc")) {
      pid_t p = std::atoi(e.path().filename().c_str());
      if (p <= 0) continue;
      std::string stat = Slurp((e.path() / "stat").string());
      size_t close = stat.rfind(')');
      if (close == std::string::npos || close + 2 >= stat.size()) continue;
      std::istringstream rest(stat.substr(close + 2));
      char state = 0;
      pid_t ppid = 0;
      if (rest >> state >> ppid) parent[p] = ppid;
    }
    for (const auto& [p, up] : parent) {
      for (pid_t q = p; q > 1;) {
        if (q == proc_.Pid()) {
          ::kill(p, stop ? SIGSTOP : SIGCONT);
          break;
        }
        auto it = parent.find(q);
        q = it == parent.end() ? 0 : it->second;
      }
    }
  }
  Config config(const std::string& pin) const {
    Config c;
    c.Host = "127.0.0.1";
    c.Port = port_;
    c.User = CurrentUser();
    c.PrivateKey = Key().priv;
    c.HostKey = pin;
    c.Timeout = std::chrono::seconds(20);
    return c;
  }

 private:
  testutil::TempDir dir_;
  std::string extra_keys_;
  egress::testing::Process proc_;
  int port_ = 0;
  std::string why_;
  std::map<std::string, std::string> pubs_;
};

TEST(Config, Validate) {
  auto ok = [] {
    Config c;
    c.Host = "h";
    c.User = "u";
    c.Password = "p";
    return c;
  };
  struct Case {
    std::function<void(Config&)> change;
    std::string want;
  } cases[] = {
      {[](Config&) {}, ""},
      {[](Config& c) { c.Host = "  "; }, "a host is needed"},
      {[](Config& c) { c.Port = 65536; }, "port 65536 is out of range"},
      {[](Config& c) { c.Port = -1; }, "port -1 is out of range"},
      {[](Config& c) { c.User = ""; }, "a user is needed"},
      {[](Config& c) { c.Password = ""; }, "a private key or a password is needed"},
      {[](Config& c) { c.PrivateKey = "-----BEGIN RSA PRIVATE KEY-----\nxx\n-----END RSA PRIVATE KEY-----\n"; },
       "the private key: "},
      {[](Config& c) { c.PrivateKey = Key().encrypted; }, "the private key: it is passphrase-protected"},
      {[](Config& c) { c.PrivateKey = Key().priv; }, ""},
      {[](Config& c) { c.HostKey = "ssh-ed25519 AAAA"; }, "the host key \"ssh-ed25519 AAAA\": "},
  };
  for (const auto& c : cases) {
    Config cfg = ok();
    c.change(cfg);
    auto st = cfg.Validate();
    if (c.want.empty()) {
      EXPECT_TRUE(st) << st.error().message();
    } else {
      ASSERT_FALSE(st) << c.want;
      EXPECT_TRUE(st.error().message().starts_with(c.want)) << st.error().message();
    }
  }
  Config c = ok();
  EXPECT_EQ(c.Addr(), "h:22");
  c.Host = "fd00::5";
  c.Port = 2222;
  EXPECT_EQ(c.Addr(), "[fd00::5]:2222");
}

TEST(HostKey, ParseFormatFingerprint) {
  const std::string line = Key().pub;  // "ssh-ed25519 AAAA... client\n"
  auto k = ParseHostKey("  no-pty,command=\"x\" " + line);
  ASSERT_TRUE(k) << k.error().message();
  std::string bare = line.substr(0, line.rfind(' '));
  EXPECT_EQ(FormatHostKey(*k), bare);
  ASSERT_EQ(std::system(("ssh-keygen -lf " + Key().dir / "id.pub" + " | cut -d' ' -f2 > " + Key().dir / "fp").c_str()), 0);
  EXPECT_EQ(Fingerprint(*k) + "\n", Slurp(Key().dir / "fp"));
  EXPECT_EQ(algosFor(*k), std::vector<std::string>{"ssh-ed25519"});
  auto bad = ParseHostKey("ssh-rsa " + bare.substr(12));
  ASSERT_FALSE(bad);
  EXPECT_TRUE(bad.error().message().starts_with("the host key \"ssh-rsa ")) << bad.error().message();
}

Error E(std::string op, std::string path, uint32_t code, std::string message = "") {
  Error e;
  e.Op = std::move(op);
  e.Path = std::move(path);
  e.Code = code;
  e.Message = std::move(message);
  return e;
}

TEST(Errors, StatusAndNames) {
  EXPECT_EQ(E("open", "/a", 2).message(), "sftp open /a: no such file");
  EXPECT_EQ(E("open", "/a", 7).message(), "sftp open /a: status 7");
  EXPECT_EQ(E("close", "", 4, "disk full").message(), "sftp close: disk full");
  EXPECT_TRUE(base::Is(E("x", "", 2).error(), kErrNotFound));
  EXPECT_TRUE(base::Is(E("x", "", 1).error(), kErrEOF));
  EXPECT_FALSE(base::Is(E("x", "", 3).error(), kErrNotFound));
  EXPECT_EQ(status("stat", "/x", 102, "").error().message(), "sftp stat /x: unexpected reply type 102");
  EXPECT_TRUE(status("stat", "/x", 101, std::string(8, '\0')));
}

TEST(SSHD, DialChecksThePinBeforeCredentials) {
  SSHD first({"ed25519", "rsa"}), second({"ed25519"});
  if (!first.ok()) GTEST_SKIP() << first.why();
  if (!second.ok()) GTEST_SKIP() << second.why();

  auto c = Dial(kBg, first.config(first.pub("ed25519")));
  ASSERT_TRUE(c) << c.error().message();
  EXPECT_TRUE((*c)->Close());

  // The first server's pin at the second: refused before any userauth.
  Config wrong = second.config(first.pub("ed25519"));
  auto refused = Dial(kBg, wrong);
  ASSERT_FALSE(refused);
  EXPECT_TRUE(refused.error().message().starts_with(wrong.Addr() + ": the host key SHA256:"))
      << refused.error().message();
  EXPECT_EQ(second.log().find("userauth-request"), std::string::npos) << second.log();
  EXPECT_NE(first.log().find("userauth-request"), std::string::npos);

  auto scanned = ScanHostKey(kBg, first.config(""));
  ASSERT_TRUE(scanned) << scanned.error().message();
  EXPECT_EQ(FormatHostKey(*scanned) + " ", first.pub("ed25519").substr(0, FormatHostKey(*scanned).size() + 1));

  auto none = Dial(kBg, first.config(""));
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().message(), "no host key is pinned for " + first.config("").Addr());
}

TEST(SSHD, HostKeyAlgorithmsFollowThePin) {
  SSHD rsa_only({"rsa"});
  if (!rsa_only.ok()) GTEST_SKIP() << rsa_only.why();
  auto rsa = Dial(kBg, rsa_only.config(rsa_only.pub("rsa")));
  ASSERT_TRUE(rsa) << rsa.error().message();
  (*rsa)->Close();
  EXPECT_NE(rsa_only.log().find("rsa-sha2-512"), std::string::npos);

  SSHD ed({"ed25519"});
  if (!ed.ok()) GTEST_SKIP() << ed.why();
  Config cfg = rsa_only.config(ed.pub("ed25519"));
  auto mismatch = Dial(kBg, cfg);
  ASSERT_FALSE(mismatch);
  EXPECT_TRUE(mismatch.error().message().starts_with(cfg.Addr() + ": ")) << mismatch.error().message();
  EXPECT_EQ(rsa_only.log().rfind("userauth-request"), rsa_only.log().find("userauth-request"));
}

constexpr uint8_t kStat = 17, kAttrs = 105;

TEST(SSHD, RequestsShareOneConnection) {
  SSHD server({"ed25519"});
  if (!server.ok()) GTEST_SKIP() << server.why();
  auto c = Dial(kBg, server.config(server.pub("ed25519")));
  ASSERT_TRUE(c) << c.error().message();
  Client& client = **c;

  std::vector<std::thread> tasks;
  std::atomic<int> dirs = 0, missing = 0;
  for (int t = 0; t < 8; ++t) {
    tasks.emplace_back([&, t] {
      // Many outstanding at once, awaited in reverse.
      std::vector<std::pair<std::string, Client::call>> calls;
      for (int i = 0; i < 16; ++i) {
        std::string path = i % 2 ? "/" : fmt::format("/missing-{}-{}", t, i);
        auto call = client.start(kStat, [&](wire::Buffer& b) { b.String(path); });
        ASSERT_TRUE(call) << call.error().message();
        calls.emplace_back(path, *call);
      }
      for (auto it = calls.rbegin(); it != calls.rend(); ++it) {
        auto r = client.wait(kBg, it->second);
        ASSERT_TRUE(r) << r.error().message();
        if (it->first == "/") {
          ASSERT_EQ(r->typ, kAttrs);
          wire::Reader rd(r->payload);
          if (rd.Attrs().IsDir()) ++dirs;
        } else {
          auto st = status("stat", it->first, r->typ, r->payload);
          ASSERT_FALSE(st);
          if (base::Is(st.error(), kErrNotFound)) ++missing;
          EXPECT_TRUE(st.error().message().starts_with("sftp stat " + it->first + ": ")) << st.error().message();
        }
      }
    });
  }
  for (auto& t : tasks) t.join();
  EXPECT_EQ(dirs, 64);
  EXPECT_EQ(missing, 64);

  // Over the packet ceiling: refused unsent, the connection still good.
  auto big = client.start(kStat, [](wire::Buffer& b) { b.String(std::string(1048576, 'x')); });
  ASSERT_FALSE(big);
  EXPECT_EQ(big.error().message(), "sftp: packet of 1048585 bytes is too large");
  auto after = client.request(kBg, kStat, [](wire::Buffer& b) { b.String("/"); });
  ASSERT_TRUE(after) << after.error().message();

  // A context that ends while a reply is awaited closes the whole client.
  // The server is stopped first: a reply that came before the wait looked
  // would be taken.
  auto [ctx, cancel] = kBg.WithCancel();
  cancel();
  server.Freeze(true);
  auto one = client.start(kStat, [](wire::Buffer& b) { b.String("/"); });
  ASSERT_TRUE(one);
  auto r = client.wait(ctx, *one);
  server.Freeze(false);
  ASSERT_FALSE(r);
  EXPECT_TRUE(base::Is(r.error(), base::kCanceled));
  auto later = client.request(kBg, kStat, [](wire::Buffer& b) { b.String("/"); });
  ASSERT_FALSE(later);
  EXPECT_TRUE(later.error().message().starts_with("sftp connection lost: ")) << later.error().message();
}

TEST(SSHD, FilesAndDirectories) {
  SSHD server({"ed25519"});
  if (!server.ok()) GTEST_SKIP() << server.why();
  auto c = Dial(kBg, server.config(server.pub("ed25519")));
  ASSERT_TRUE(c) << c.error().message();
  Client& client = **c;
  testutil::TempDir root("sftp-root");

  std::string deep = root / "a/b/c";
  ASSERT_TRUE(client.MkdirAll(kBg, deep));
  ASSERT_TRUE(client.MkdirAll(kBg, deep));  // present: one STAT, no error
  auto attrs = client.Stat(kBg, deep);
  ASSERT_TRUE(attrs);
  EXPECT_TRUE(attrs->IsDir());

  std::string data(100000, '\0');
  for (size_t i = 0; i < data.size(); ++i) data[i] = static_cast<char>(i * 31 + i / 977);
  std::string tmp = root / "a/b/c/obj.tmp", final_name = root / "a/b/c/obj";
  {
    auto f = client.Create(kBg, tmp);
    ASSERT_TRUE(f) << f.error().message();
    auto n = (*f)->Write(data);
    ASSERT_TRUE(n);
    EXPECT_EQ(*n, data.size());
    ASSERT_TRUE((*f)->Close());
  }
  EXPECT_EQ(Slurp(tmp), data);
  ASSERT_TRUE(client.Rename(kBg, tmp, final_name));
  {
    auto f = client.Open(kBg, final_name);
    ASSERT_TRUE(f) << f.error().message();
    std::string back;
    std::vector<char> buf(10000);
    while (true) {
      auto n = (*f)->Read(buf.data(), buf.size());
      if (!n) {
        EXPECT_TRUE(base::Is(n.error(), kErrEOF)) << n.error().message();
        break;
      }
      back.append(buf.data(), *n);
    }
    EXPECT_EQ(back, data);
    EXPECT_TRUE((*f)->Close());
  }
  auto list = client.ReadDir(kBg, deep);
  ASSERT_TRUE(list) << list.error().message();
  ASSERT_EQ(list->size(), 1u);
  EXPECT_EQ((*list)[0].Name, "obj");
  EXPECT_EQ((*list)[0].Attrs.Size, data.size());

  auto missing = client.ReadDir(kBg, root / "nope");
  ASSERT_FALSE(missing);
  EXPECT_TRUE(base::Is(missing.error(), kErrNotFound));
  EXPECT_EQ(base::As<Error>(missing.error())->Op, "opendir");
  auto gone = client.Open(kBg, root / "nope");
  ASSERT_FALSE(gone);
  EXPECT_TRUE(base::Is(gone.error(), kErrNotFound));

  ASSERT_TRUE(client.Remove(kBg, final_name));
  auto after = client.Stat(kBg, final_name);
  ASSERT_FALSE(after);
  EXPECT_TRUE(base::Is(after.error(), kErrNotFound));
  ASSERT_TRUE(client.Rmdir(kBg, deep));
  auto empty = client.ReadDir(kBg, root / "a/b");
  ASSERT_TRUE(empty);
  EXPECT_TRUE(empty->empty());
  auto notempty = client.Rmdir(kBg, root / "a");
  ASSERT_FALSE(notempty);
  EXPECT_TRUE(notempty.error().message().starts_with("sftp rmdir " + root / "a" + ": ")) << notempty.error().message();
}

std::string Hostile(const std::string& mode) {
  return "/usr/bin/python3 " + testutil::SourcePath("internal/sftp/testdata/hostile_sftp.py").string() + " " + mode;
}

TEST(SSHD, BrokenVersionExchanges) {
  struct Case {
    std::string mode;
    std::string want;  // after "addr"
  } cases[] = {
      {"version4", " speaks sftp version 4, not 3"},
      {"status-init", ": expected an sftp version packet, got type 101"},
      {"silent", ": reading the sftp version: timed out"},
  };
  for (const auto& c : cases) {
    SSHD server({"ed25519"}, Hostile(c.mode));
    if (!server.ok()) GTEST_SKIP() << server.why();
    Config cfg = server.config(server.pub("ed25519"));
    if (c.mode == "silent") cfg.Timeout = std::chrono::seconds(2);
    auto client = Dial(kBg, cfg);
    ASSERT_FALSE(client) << c.mode;
    EXPECT_EQ(client.error().message(), cfg.Addr() + c.want);
  }
}

TEST(SSHD, ReadsOfTheWrongSize) {
  struct Case {
    std::string mode;
    std::string want;
  } cases[] = {
      {"read-zero", "sftp read /f: the server sent 0 bytes for 65536 at offset 0"},
      {"read-more", "sftp read /f: the server sent 65537 bytes for 65536 at offset 0"},
  };
  for (const auto& c : cases) {
    SSHD server({"ed25519"}, Hostile(c.mode));
    if (!server.ok()) GTEST_SKIP() << server.why();
    auto client = Dial(kBg, server.config(server.pub("ed25519")));
    ASSERT_TRUE(client) << client.error().message();
    auto f = (*client)->Open(kBg, "/f");
    ASSERT_TRUE(f) << f.error().message();
    char buf[100];
    auto n = (*f)->Read(buf, sizeof buf);
    ASSERT_FALSE(n) << c.mode;
    EXPECT_EQ(n.error().message(), c.want);
  }

  // A short reply in the middle, stray replies around every answer: still
  // exactly the file, in order.
  SSHD server({"ed25519"}, Hostile("short"));
  if (!server.ok()) GTEST_SKIP() << server.why();
  auto client = Dial(kBg, server.config(server.pub("ed25519")));
  ASSERT_TRUE(client) << client.error().message();
  auto f = (*client)->Open(kBg, "/f");
  ASSERT_TRUE(f) << f.error().message();
  std::string got;
  std::vector<char> buf(40000);
  while (true) {
    auto n = (*f)->Read(buf.data(), buf.size());
    if (!n) {
      EXPECT_TRUE(base::Is(n.error(), kErrEOF)) << n.error().message();
      break;
    }
    got.append(buf.data(), *n);
  }
  ASSERT_EQ(got.size(), 100000u);
  for (size_t i = 0; i < got.size(); ++i) {
    if (static_cast<unsigned char>(got[i]) != (i * 7) % 251) {
      ADD_FAILURE() << "byte " << i;
      break;
    }
  }
  EXPECT_TRUE((*f)->Close());
}

TEST(SSHD, WritesGoInPiecesOf32KiB) {
  testutil::TempDir logs("sftp-writes");
  SSHD server({"ed25519"}, Hostile("writes " + logs / "writes"));
  if (!server.ok()) GTEST_SKIP() << server.why();
  auto client = Dial(kBg, server.config(server.pub("ed25519")));
  ASSERT_TRUE(client) << client.error().message();
  auto f = (*client)->Create(kBg, "/f");
  ASSERT_TRUE(f) << f.error().message();
  auto n = (*f)->Write(std::string(100000, 'w'));
  ASSERT_TRUE(n);
  EXPECT_EQ(*n, 100000u);
  ASSERT_TRUE((*f)->Close());
  EXPECT_EQ(Slurp(logs / "writes"), "0 32768\n32768 32768\n65536 32768\n98304 1696\n");
}

// A server that accepts and never says a word: the handshake ends at the
// deadline.
TEST(SSHD, ASilentServerTimesOut) {
  testutil::Listening silent("127.0.0.1", 0, 4);
  ASSERT_TRUE(silent.ok()) << silent.error();
  Config cfg;
  cfg.Host = "127.0.0.1";
  cfg.Port = silent.port();
  cfg.User = "u";
  cfg.Password = "p";
  cfg.HostKey = Key().pub;
  cfg.Timeout = std::chrono::milliseconds(300);
  auto c = Dial(kBg, cfg);
  ASSERT_FALSE(c);
  EXPECT_EQ(c.error().message(), cfg.Addr() + ": timed out");
}

// Each kind of pin against a server of that kind; an RSA pin follows the
// server to whichever SHA-2 signature it offers.
TEST(SSHD, HostKeyKinds) {
  struct Case {
    std::vector<std::string> kinds;
    std::string extra;
    std::string pin;  // the kind of the server's key pinned
    std::string alg;  // the host key algorithm sshd then reports
  } cases[] = {
      {{"ecdsa"}, "", "ecdsa", "ecdsa-sha2-nistp256"},
      {{"rsa"}, "HostKeyAlgorithms rsa-sha2-256\n", "rsa", "rsa-sha2-256"},
      {{"rsa"}, "HostKeyAlgorithms rsa-sha2-512\n", "rsa", "rsa-sha2-512"},
      {{"ed25519", "ecdsa", "rsa"}, "", "ecdsa", "ecdsa-sha2-nistp256"},
      {{"ed25519", "ecdsa", "rsa"}, "", "rsa", "rsa-sha2-512"},
  };
  for (const auto& c : cases) {
    SSHD server(c.kinds, "", c.extra);
    if (!server.ok()) GTEST_SKIP() << server.why();
    auto pin = ParseHostKey(server.pub(c.pin));
    ASSERT_TRUE(pin);
    auto client = Dial(kBg, server.config(server.pub(c.pin)));
    ASSERT_TRUE(client) << c.alg << ": " << client.error().message();
    EXPECT_TRUE((*client)->Stat(kBg, "/")) << c.alg;
    (*client)->Close();
    EXPECT_NE(server.log().find("kex: host key algorithm: " + c.alg), std::string::npos) << c.alg;
  }

  // The scan takes Ed25519 first, whatever else the server has.
  SSHD all({"rsa", "ecdsa", "ed25519"});
  if (!all.ok()) GTEST_SKIP() << all.why();
  auto scanned = ScanHostKey(kBg, all.config(""));
  ASSERT_TRUE(scanned) << scanned.error().message();
  EXPECT_EQ(FormatHostKey(*scanned), FormatHostKey(*ParseHostKey(all.pub("ed25519"))));
  EXPECT_EQ(all.log().find("userauth-request"), std::string::npos);
}

std::string HexSHA256(std::string_view data) {
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int n = 0;
  EVP_Digest(data.data(), data.size(), md, &n, EVP_sha256(), nullptr);
  return base::HexEncode(std::string_view(reinterpret_cast<const char*>(md), n));
}

std::string Paramiko() { return testutil::SourcePath("internal/sftp/testdata/paramiko_peer.py").string(); }
bool HasParamiko() { return Sh("/usr/bin/python3 -c 'import paramiko'"); }

// Debian's paramiko reads back, over its own SFTP, what Create and Write
// sent, on an account that runs nothing but internal-sftp.
TEST(SSHD, ParamikoReadsBackWhatWasWritten) {
  if (!HasParamiko()) GTEST_SKIP() << "python3-paramiko is missing";
  SSHD server({"ed25519"}, "", "ForceCommand internal-sftp\n");
  if (!server.ok()) GTEST_SKIP() << server.why();
  auto c = Dial(kBg, server.config(server.pub("ed25519")));
  ASSERT_TRUE(c) << c.error().message();
  testutil::TempDir root("sftp-paramiko");
  for (size_t size : {size_t{0}, size_t{1}, size_t{100000}, size_t{(3 << 20) + 7}}) {
    std::string data(size, '\0');
    for (size_t i = 0; i < size; ++i) data[i] = static_cast<char>(i * 31 + i / 977);
    std::string path = root / fmt::format("f{}", size);
    auto f = (*c)->Create(kBg, path);
    ASSERT_TRUE(f) << f.error().message();
    // Uneven pieces, so writes cross the 32 KiB cuts.
    for (size_t at = 0; at < size; at += 50001) {
      auto n = (*f)->Write(std::string_view(data).substr(at, 50001));
      ASSERT_TRUE(n) << n.error().message();
    }
    ASSERT_TRUE((*f)->Close());
    std::string out = root / "read.out";
    ASSERT_TRUE(std::system(("/usr/bin/python3 " + Paramiko() + " read " + std::to_string(server.port()) + " " +
                             CurrentUser() + " " + Key().dir / "id" + " '" + server.pub("ed25519") + "' " + path +
                             " > " + out + " 2>&1")
                                .c_str()) == 0)
        << Slurp(out);
    EXPECT_EQ(Slurp(out), fmt::format("{} {}\n", size, HexSHA256(data)));
  }
}

// The 33rd WRITE goes only once the first has its reply.
TEST(SSHD, The33rdWriteWaitsForTheFirstReply) {
  testutil::TempDir logs("sftp-window");
  SSHD server({"ed25519"}, Hostile("window " + logs / "log"));
  if (!server.ok()) GTEST_SKIP() << server.why();
  auto client = Dial(kBg, server.config(server.pub("ed25519")));
  ASSERT_TRUE(client) << client.error().message();
  auto f = (*client)->Create(kBg, "/f");
  ASSERT_TRUE(f) << f.error().message();
  auto n = (*f)->Write(std::string(34 * File::kWriteChunk, 'w'));
  ASSERT_TRUE(n) << n.error().message();
  ASSERT_TRUE((*f)->Close());
  EXPECT_EQ(Slurp(logs / "log"), "32 in flight, none more\nanswered the first\nwrite 33\nwrite 34\n");
}

// A server that answers eight requests last first: each caller gets its own.
TEST(SSHD, RepliesInReverseOrder) {
  SSHD server({"ed25519"}, Hostile("reverse 8"));
  if (!server.ok()) GTEST_SKIP() << server.why();
  auto client = Dial(kBg, server.config(server.pub("ed25519")));
  ASSERT_TRUE(client) << client.error().message();
  std::vector<std::thread> tasks;
  std::vector<int64_t> sizes(8, -1);
  for (int i = 0; i < 8; ++i) {
    tasks.emplace_back([&, i] {
      auto attrs = (*client)->Stat(kBg, fmt::format("/dir/{}", i));
      if (attrs) sizes[i] = static_cast<int64_t>(attrs->Size);
    });
  }
  for (auto& t : tasks) t.join();
  EXPECT_EQ(sizes, (std::vector<int64_t>{0, 1, 2, 3, 4, 5, 6, 7}));
}

// libssh never resolves the name: the one connection egress::Dial judged is
// the one used, so a name that answers otherwise the second time is not
// asked again.
TEST(SSHD, TheNameIsResolvedOnce) {
  SSHD server({"ed25519"});
  if (!server.ok()) GTEST_SKIP() << server.why();
  struct Restore {
    egress::Resolver saved = egress::resolveAddrs();
    ~Restore() { egress::resolveAddrs() = saved; }
  } restore;
  auto saved = restore.saved;
  std::atomic<int> asked = 0;
  egress::resolveAddrs() = [&, saved](const base::Context& ctx,
                                      std::string_view host) -> base::Result<std::vector<egress::IP>> {
    if (host == "rebind.test") {
      return std::vector<egress::IP>{*egress::ParseIP(asked++ == 0 ? "127.0.0.1" : "169.254.169.254")};
    }
    if (host == "metadata.test") return std::vector<egress::IP>{*egress::ParseIP("169.254.169.254")};
    return saved(ctx, host);
  };
  Config cfg = server.config(server.pub("ed25519"));
  cfg.Host = "rebind.test";
  auto c = Dial(kBg, cfg);
  ASSERT_TRUE(c) << c.error().message();
  EXPECT_TRUE((*c)->Stat(kBg, "/"));
  (*c)->Close();
  EXPECT_EQ(asked, 1);

  cfg.Host = "metadata.test";
  auto refused = Dial(kBg, cfg);
  ASSERT_FALSE(refused);
  EXPECT_FALSE(refused.error().message().starts_with(cfg.Addr() + ": ")) << refused.error().message();
  EXPECT_NE(refused.error().message().find("169.254.169.254"), std::string::npos) << refused.error().message();
}

// Debian's paramiko as a server that takes only a password.
TEST(Paramiko, PasswordLogin) {
  if (!HasParamiko()) GTEST_SKIP() << "python3-paramiko is missing";
  testutil::TempDir dir("sftp-password");
  ASSERT_TRUE(Sh("ssh-keygen -q -t ed25519 -N '' -f " + dir / "host"));
  egress::testing::Process proc;
  proc.Start({"/usr/bin/python3", Paramiko(), "serve", dir / "port", dir / "host", "backup", "a pass word",
              dir.path(), dir / "auth.log"},
             dir / "out");
  ASSERT_TRUE(egress::testing::WaitFile(dir / "port", std::chrono::seconds(20))) << Slurp(dir / "out");
  Config cfg;
  cfg.Host = "127.0.0.1";
  cfg.Port = std::stoi(Slurp(dir / "port"));
  cfg.User = "backup";
  cfg.Password = "a pass word";
  cfg.HostKey = Slurp(dir / "host.pub");
  cfg.Timeout = std::chrono::seconds(20);
  {
    auto c = Dial(kBg, cfg);
    ASSERT_TRUE(c) << c.error().message();
    auto attrs = (*c)->Stat(kBg, "/");
    ASSERT_TRUE(attrs) << attrs.error().message();
    EXPECT_TRUE(attrs->IsDir());
    (*c)->Close();
  }
  EXPECT_EQ(Slurp(dir / "auth.log"), "password ok\n");

  // A key and the password: the key is tried first and refused, the
  // password then taken.
  cfg.PrivateKey = Key().priv;
  {
    auto c = Dial(kBg, cfg);
    ASSERT_TRUE(c) << c.error().message();
    (*c)->Close();
  }
  cfg.PrivateKey.clear();
  cfg.Password = "wrong";
  auto refused = Dial(kBg, cfg);
  ASSERT_FALSE(refused);
  EXPECT_TRUE(refused.error().message().starts_with(cfg.Addr() + ": ")) << refused.error().message();
  EXPECT_TRUE(Slurp(dir / "auth.log").ends_with("password refused\n")) << Slurp(dir / "auth.log");
}

// The account's key in each form it may come in: every one signs in, and
// the passphrase-protected ones are refused before any connection.
TEST(SSHD, PrivateKeyForms) {
  testutil::TempDir dir("sftp-keys");
  struct Form {
    std::string name;
    std::string make;  // writes the key to FILE
    bool encrypted = false;
  } forms[] = {
      {"RSA PKCS#1", "openssl genrsa -traditional -out FILE 2048"},
      {"RSA PKCS#8", "openssl genpkey -algorithm RSA -pkeyopt rsa_keygen_bits:2048 -out FILE"},
      {"ECDSA SEC 1", "openssl ecparam -name prime256v1 -genkey -noout -out FILE"},
      {"ECDSA PKCS#8", "openssl genpkey -algorithm EC -pkeyopt ec_paramgen_curve:P-384 -out FILE"},
      {"Ed25519 PKCS#8", "openssl genpkey -algorithm ed25519 -out FILE"},
      {"ECDSA OpenSSH", "ssh-keygen -q -t ecdsa -N '' -f FILE"},
      {"RSA OpenSSH", "ssh-keygen -q -t rsa -b 2048 -N '' -f FILE"},
      {"PKCS#1 encrypted", "openssl genrsa -traditional -aes128 -passout pass:x -out FILE 2048", true},
      {"PKCS#8 encrypted", "openssl genpkey -algorithm ed25519 -aes128 -pass pass:x -out FILE", true},
      {"OpenSSH encrypted", "ssh-keygen -q -t ecdsa -N secret -f FILE", true},
  };
  std::vector<std::pair<std::string, std::string>> usable;  // name, PEM
  std::string authorized;
  for (size_t i = 0; i < std::size(forms); ++i) {
    const auto& f = forms[i];
    std::string file = dir / std::to_string(i);
    std::string cmd = f.make;
    cmd.replace(cmd.find("FILE"), 4, file);
    ASSERT_TRUE(Sh(cmd)) << f.name;
    std::string pem = Slurp(file);
    auto key = parsePrivateKey(pem);
    if (f.encrypted) {
      ASSERT_FALSE(key) << f.name;
      EXPECT_EQ(key.error().message(), "the private key: it is passphrase-protected; give an unencrypted key");
      continue;
    }
    ASSERT_TRUE(key) << f.name << ": " << key.error().message();
    ssh_key pub = nullptr;
    ASSERT_EQ(ssh_pki_export_privkey_to_pubkey(key->get(), &pub), SSH_OK) << f.name;
    authorized += FormatHostKey(PublicKey(pub)) + " " + std::to_string(i) + "\n";
    usable.emplace_back(f.name, pem);
  }
  SSHD server({"ed25519"}, "", "", authorized);
  if (!server.ok()) GTEST_SKIP() << server.why();
  for (const auto& [name, pem] : usable) {
    Config cfg = server.config(server.pub("ed25519"));
    cfg.PrivateKey = pem;
    ASSERT_TRUE(cfg.Validate()) << name;
    auto c = Dial(kBg, cfg);
    ASSERT_TRUE(c) << name << ": " << c.error().message();
    EXPECT_TRUE((*c)->Stat(kBg, "/")) << name;
    (*c)->Close();
  }
}

}  // namespace
}  // namespace orvanel::sftp
