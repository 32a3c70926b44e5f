/*
 * Checks the certificate manager through its public calls, mostly without a CA: a test writes a
 * self-signed fallback pair to a temporary directory, builds a Manager with a stub getter or none,
 * sends it hand-made hellos and compares the returned chain, the Status and the exported PEM
 * files. The last test runs a full ACME exchange on loopback, with pebble as the CA,
 * pebble-challtestsrv as its DNS and a small OpenSSL listener that passes each client hello to the
 * Manager so that validation can succeed. Environment variables and the default egress CA bundle
 * are shared by the whole process, so the tests that set them clear them at their end.
 */
#include "internal/acme/acme.h"

#include <gtest/gtest.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <thread>

#include "internal/acme/crypto.h"
#include "internal/base/text.h"
#include "internal/egress/egress.h"
#include "internal/fsutil/fsutil.h"
#include "internal/logx/logx.h"
#include "internal/testutil/testutil.h"
#include "internal/testutil/deadline.h"

namespace orvanel::acme {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

// A file that cannot be opened gives an empty string, because the iterator over its buffer is at
// the end at once; a missing export therefore shows up as a failed comparison, not an exception.
std::string Slurp(const std::string& path) {
  std::ifstream f(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(f), {});
}

// A self-signed certificate for name, as a chain of one, with a fresh key.
CertPtr MakeCert(const std::string& name) {
  auto key = crypto::NewECKey();
  auto der = crypto::ChallengeCert(key->get(), name, "test");
  auto c = std::make_shared<Certificate>();
  c->chain = {*der};
  c->key = *crypto::KeyToPKCS8(key->get());
  // Reads chain[0], so the chain has to be set first. The export test relies on two calls for the
  // same name giving different serials.
  ParseLeaf(*c);
  return c;
}

// Writes cert as a PEM pair under dir; gives {cert path, key path}.
std::pair<std::string, std::string> WritePair(const std::string& dir, const CertPtr& c) {
  std::string crt = dir + "/fallback.crt", key = dir + "/fallback.key";
  // Each stream is a temporary that is closed at the end of its statement, so both files are
  // complete on disk before the paths are returned.
  std::ofstream(crt) << crypto::PEMEncode(c->chain[0], "CERTIFICATE");
  std::ofstream(key) << crypto::PEMEncode(c->key, "PRIVATE KEY");
  return {crt, key};
}

TEST(AcmeNew, NamesAndSettings) {
  testutil::TempDir tmp("acme");
  const std::string dir = tmp.path();
  // A row with an error text must be refused with exactly that message; a row with an empty one
  // must be accepted.
  struct Case {
    std::vector<std::string> domains;
    std::string cache;
    std::string error;  // empty: accepted
  } cases[] = {
      {{}, dir, "ACME needs at least one domain"},
      {{"nodot"}, dir, "ACME domain \"nodot\" is not a DNS name the CA can reach"},
      {{"logs.example.com:443"}, dir, "ACME domain \"logs.example.com:443\" is not a DNS name the CA can reach"},
      {{"https://logs.example.com/"}, dir,
       "ACME domain \"https://logs.example.com/\" is not a DNS name the CA can reach"},
      {{"a.example.com", ""}, dir, "ACME domain \"\" is not a DNS name the CA can reach"},
      {{"a b.example.com"}, dir, "ACME domain \"a b.example.com\" is not a DNS name the CA can reach"},
      {{"logs.example.com"}, "", "ACME needs a cache directory"},
      {{" Logs.Example.COM "}, dir, ""},
  };
  for (const auto& c : cases) {
    auto m = Manager::New({.Domains = c.domains, .CacheDir = c.cache});
    if (c.error.empty()) {
      ASSERT_TRUE(m) << m.error().message();
      // The single accepted row fixes this list: " Logs.Example.COM " comes back trimmed and in
      // lower case. Another accepted row with a different name would need its own expectation.
      EXPECT_EQ((*m)->Domains(), std::vector<std::string>{"logs.example.com"});
    } else {
      ASSERT_FALSE(m);
      EXPECT_EQ(m.error().message(), c.error);
    }
  }
  // A cache path that is a file.
  std::ofstream(dir + "/file") << "x";
  auto m = Manager::New({.Domains = {"a.example.com"}, .CacheDir = dir + "/file"});
  ASSERT_FALSE(m);
  // Only the prefix is pinned, so the cause that follows it may be worded freely.
  EXPECT_TRUE(m.error().message().starts_with("ACME cache: ")) << m.error().message();
}

TEST(AcmeManager, FallbackExportedAtFirstStartAndServedForOtherNames) {
  testutil::TempDir tmp("acme");
  const std::string dir = tmp.path();
  auto fb = MakeCert("local.example.com");
  auto [crt, key] = WritePair(dir, fb);
  // Not created here: New has to make the directory, and the mode check below looks at what it
  // made.
  std::string cache = dir + "/acme";
  auto m = Manager::New({.Domains = {"logs.example.com"}, .CacheDir = cache, .FallbackCert = crt,
                         .FallbackKey = key,
                         .fetch = [](const base::Context&, const Hello&) -> base::Result<CertPtr> {
                           // The getter fails on each call, so whatever is exported or served in
                           // this test can only be the fallback.
                           return base::Fail("unreachable");
                         }});
  ASSERT_TRUE(m) << m.error().message();
  // No handshake has happened yet, so the pair was written by New itself. Other TLS endpoints on
  // the host thus have files to load before the CA has answered.
  EXPECT_EQ(Slurp(cache + "/current.crt"), crypto::PEMEncode(fb->chain[0], "CERTIFICATE"));
  struct stat st;
  ASSERT_EQ(stat((cache + "/current.key").c_str(), &st), 0);
  // The mask drops the file type bits. 0640 is rw-r-----: the group can read the private key,
  // others cannot.
  EXPECT_EQ(st.st_mode & 0777, 0640u);
  ASSERT_EQ(stat(cache.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0750u);
  EXPECT_FALSE((*m)->Status().FromCA);
  // The expiry is that of the exported fallback; it is set although FromCA is false, so NotAfter
  // alone does not tell that a CA certificate is in use.
  ASSERT_TRUE((*m)->Status().NotAfter);

  auto other = (*m)->GetCertificate({"other.example.com", {"http/1.1"}});
  ASSERT_TRUE(other);
  EXPECT_EQ((*other)->chain, fb->chain);
  // An empty server name stands for a client that connects by IP address and so sends no SNI.
  auto by_address = (*m)->GetCertificate({"", {}});
  ASSERT_TRUE(by_address);
  EXPECT_EQ((*by_address)->chain, fb->chain);
}

TEST(AcmeManager, NoFallbackRefusesUnknownNames) {
  testutil::TempDir tmp("acme");
  const std::string dir = tmp.path();
  auto m = Manager::New({.Domains = {"logs.example.com"}, .CacheDir = dir});
  ASSERT_TRUE(m);
  auto r = (*m)->GetCertificate({"", {}});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "acme: no certificate for \"\"");
  // With no fallback and no issued certificate there is nothing to export, so New leaves the
  // directory without a pair.
  EXPECT_FALSE(fs::exists(dir + "/current.crt"));
}

TEST(AcmeManager, CAFailureServesFallbackAndWarnsOncePerTenMinutes) {
  testutil::TempDir tmp("acme");
  const std::string dir = tmp.path();
  auto [crt, key] = WritePair(dir, MakeCert("local.example.com"));
  auto sink = std::make_shared<logx::MemorySink>();
  auto m = Manager::New({.Domains = {"logs.example.com"}, .CacheDir = dir + "/acme", .FallbackCert = crt,
                         .FallbackKey = key, .Logger = logx::New(sink, "text"),
                         .fetch = [](const base::Context&, const Hello&) -> base::Result<CertPtr> {
                           return base::Fail("connection refused");
                         }});
  ASSERT_TRUE(m);
  // The manager's clock reads t by reference, so adding to t below moves its time without waiting.
  auto t = std::chrono::system_clock::now();
  (*m)->now = [&] { return t; };
  // Three failures at the same instant: each handshake still gets a certificate, but only one
  // warning is logged. The upper-case name also shows that the domain match ignores case.
  for (int i = 0; i < 3; ++i) ASSERT_TRUE((*m)->GetCertificate({"LOGS.example.com", {"http/1.1"}}));
  ASSERT_EQ(sink->Lines().size(), 1u);
  EXPECT_NE(sink->Text().find("the CA must reach this host on port 443 under that name (or port 80 with "
                              "ORVANEL_ACME_HTTP); the local CA's certificate is served meanwhile"),
            std::string::npos)
      << sink->Text();
  // Eleven minutes is just past the ten-minute window, so the next failure is logged again and the
  // count goes from 1 to 2.
  t += 11min;
  ASSERT_TRUE((*m)->GetCertificate({"logs.example.com", {}}));
  EXPECT_EQ(sink->Lines().size(), 2u);
  // Status keeps the getter's bare error; the advice about ports 80 and 443 belongs to the log
  // line alone.
  EXPECT_EQ((*m)->Status().LastError, "connection refused");
}

TEST(AcmeManager, ExportsEachNewSerialOnceAndNotForChallenges) {
  testutil::TempDir tmp("acme");
  const std::string dir = tmp.path();
  auto [crt, key] = WritePair(dir, MakeCert("local.example.com"));
  // Captured by reference in the getter, so assigning a new certificate here later acts as a
  // renewal at the next fetch.
  auto ca_cert = MakeCert("logs.example.com");
  std::atomic<int> fetches{0};
  auto sink = std::make_shared<logx::MemorySink>();
  auto m = Manager::New({.Domains = {"logs.example.com"}, .CacheDir = dir + "/acme", .FallbackCert = crt,
                         .FallbackKey = key, .Logger = logx::New(sink, "text"),
                         .fetch = [&](const base::Context&, const Hello&) -> base::Result<CertPtr> {
                           ++fetches;
                           return ca_cert;
                         }});
  ASSERT_TRUE(m);
  // A hello offering acme-tls/1 is the CA's own validation connection. Its answer is a throwaway
  // challenge certificate, which must not replace the exported pair.
  auto challenge = (*m)->GetCertificate({"logs.example.com", {"acme-tls/1"}});
  ASSERT_TRUE(challenge);
  EXPECT_FALSE((*m)->Status().FromCA);  // a validation handshake exports nothing
  ASSERT_TRUE((*m)->GetCertificate({"logs.example.com", {"h2", "http/1.1"}}));
  EXPECT_TRUE((*m)->Status().FromCA);
  EXPECT_EQ(Slurp(dir + "/acme/current.crt"), crypto::PEMEncode(ca_cert->chain[0], "CERTIFICATE"));
  auto exports = [&] {
    int n = 0;
    // The comparison adds 1 for a line that holds the message and 0 otherwise, so other log lines
    // do not disturb the count.
    for (const auto& l : sink->Lines()) n += l.find("ACME: certificate exported") != std::string::npos;
    return n;
  };
  // The same serial is fetched a second time, so the count stays at 1.
  ASSERT_TRUE((*m)->GetCertificate({"logs.example.com", {"http/1.1"}}));
  EXPECT_EQ(exports(), 1);
  // Same name but a new serial, as after a renewal; this is what brings the second export.
  ca_cert = MakeCert("logs.example.com");
  ASSERT_TRUE((*m)->GetCertificate({"logs.example.com", {"http/1.1"}}));
  EXPECT_EQ(exports(), 2);
}

TEST(AcmeManager, RestartWithFilesPresentWritesNothing) {
  testutil::TempDir tmp("acme");
  const std::string dir = tmp.path();
  auto [crt, key] = WritePair(dir, MakeCert("local.example.com"));
  std::string cache = dir + "/acme";
  fs::create_directories(cache);
  std::ofstream(cache + "/current.crt") << "old crt";
  std::ofstream(cache + "/current.key") << "old key";
  auto m = Manager::New({.Domains = {"logs.example.com"}, .CacheDir = cache, .FallbackCert = crt, .FallbackKey = key});
  ASSERT_TRUE(m);
  // A pair already present wins over the configured fallback. Otherwise a restart would replace a
  // CA certificate exported by an earlier run with the local one.
  EXPECT_EQ(Slurp(cache + "/current.crt"), "old crt");
  auto s = (*m)->Status();
  // "old crt" is not PEM, so no expiry can be read from it and Status leaves the field unset.
  EXPECT_FALSE(s.NotAfter);
  EXPECT_FALSE(s.FromCA);
}

TEST(AcmeHTTPHandler, ChallengesAndRedirects) {
  testutil::TempDir tmp("acme");
  const std::string dir = tmp.path();
  auto m = Manager::New({.Domains = {"logs.example.com"}, .CacheDir = dir});
  ASSERT_TRUE(m);
  auto h = (*m)->HTTPHandler();
  // The last field is the Location for a 302 and the body for any other status. The rows show that
  // a port in the Host is ignored when matching names: logs.example.com:80 gets as far as the
  // token lookup (404), while evil.example.com stops at 403. A redirect turns :8080 into :443 but
  // adds no port where the Host had none.
  struct Case {
    std::string method, host, target;
    int status;
    std::string location_or_body;
  } cases[] = {
      {"GET", "logs.example.com", "/search?q=1", 302, "https://logs.example.com/search?q=1"},
      {"HEAD", "logs.example.com:8080", "/", 302, "https://logs.example.com:443/"},
      {"POST", "logs.example.com", "/api/x", 400, "Use HTTPS\n"},
      {"GET", "evil.example.com", "/.well-known/acme-challenge/abc", 403,
       "acme: host \"evil.example.com\" is not configured\n"},
      {"GET", "logs.example.com:80", "/.well-known/acme-challenge/abc", 404, "acme: no such challenge token\n"},
  };
  for (const auto& c : cases) {
    auto a = h(c.method, c.host, c.target);
    EXPECT_EQ(a.status, c.status) << c.method << " " << c.target;
    if (a.status == 302) {
      std::string loc;
      for (auto& [k, v] : a.headers)
        if (k == "Location") loc = v;
      // A redirect without a Location header leaves loc empty and fails here.
      EXPECT_EQ(loc, c.location_or_body);
    } else {
      EXPECT_EQ(a.body, c.location_or_body);
    }
  }
}

TEST(AcmeHostTLSFiles, PrefersExportedPairOnlyWhenBothExist) {
  testutil::TempDir tmp("acme");
  const std::string dir = tmp.path();
  setenv("ORVANEL_TLS_CERT", "/etc/x.crt", 1);
  setenv("ORVANEL_TLS_KEY", "/etc/x.key", 1);
  setenv("ORVANEL_ACME_DOMAINS", "logs.example.com", 1);
  setenv("ORVANEL_ACME_DIR", dir.c_str(), 1);
  // Only half of the pair exists now, so the configured files must still be chosen; a certificate
  // without its key would be of no use to an endpoint.
  std::ofstream(dir + "/current.crt") << "c";
  EXPECT_EQ(HostTLSFiles(), std::make_pair(std::string("/etc/x.crt"), std::string("/etc/x.key")));
  std::ofstream(dir + "/current.key") << "k";
  EXPECT_EQ(HostTLSFiles(), std::make_pair(dir + "/current.crt", dir + "/current.key"));
  unsetenv("ORVANEL_ACME_DIR");
  // ORVANEL_ACME_DIR names the directory itself, whereas ORVANEL_DATA is a parent to which /acme
  // is added. That subdirectory is still empty, so the first check falls back to /etc/x.crt.
  setenv("ORVANEL_DATA", dir.c_str(), 1);
  fs::create_directories(dir + "/acme");
  EXPECT_EQ(HostTLSFiles().first, "/etc/x.crt");
  std::ofstream(dir + "/acme/current.crt") << "c";
  std::ofstream(dir + "/acme/current.key") << "k";
  EXPECT_EQ(HostTLSFiles().first, dir + "/acme/current.crt");
  // Without ACME domains the exported pair is ignored, even though both files are still there.
  unsetenv("ORVANEL_ACME_DOMAINS");
  EXPECT_EQ(HostTLSFiles().first, "/etc/x.crt");
  unsetenv("ORVANEL_DATA");
  unsetenv("ORVANEL_TLS_CERT");
  unsetenv("ORVANEL_TLS_KEY");
}

// ---- against Debian's pebble on loopback ----

pid_t Spawn(const std::vector<std::string>& argv, const std::vector<std::string>& env, const std::string& log) {
  testutil::SpawnOptions opts{.out = log};
  // Splits at the first equals sign, so "PEBBLE_VA_NOSLEEP=1" becomes that name with the value
  // "1", and a value may itself contain further equals signs. Each entry needs one.
  for (const auto& e : env) opts.env[e.substr(0, e.find('='))] = e.substr(e.find('=') + 1);
  return testutil::Spawn(argv, opts);
}

// A TLS listener that picks its certificate at the client hello, as the
// engine's listener does, so the CA's TLS-ALPN-01 validation reaches us.
class TLSListener {
 public:
  // The thread is started last, once the context has its callbacks, because Loop uses ctx_ as soon
  // as a connection arrives.
  TLSListener(int port, Manager* m) : m_(m), listening_("127.0.0.1", port) {
    signal(SIGPIPE, SIG_IGN);  // a validator that hangs up must not end the test
    ctx_ = SSL_CTX_new(TLS_server_method());
    SSL_CTX_set_min_proto_version(ctx_, TLS1_2_VERSION);
    SSL_CTX_set_client_hello_cb(ctx_, &TLSListener::OnHello, this);
    SSL_CTX_set_alpn_select_cb(ctx_, &TLSListener::OnALPN, nullptr);
    thread_ = std::jthread([this](std::stop_token st) { Loop(st); });
  }
  // The order matters: Shutdown gets the thread out of a blocked accept, join waits for a
  // handshake still under way, and only then can the context it uses be freed.
  ~TLSListener() {
    thread_.request_stop();
    listening_.Shutdown();
    thread_.join();
    SSL_CTX_free(ctx_);
  }

 private:
  static int OnALPN(SSL*, const unsigned char** out, unsigned char* outlen, const unsigned char* in,
                    unsigned int inlen, void*) {
    // The offer is a run of names, each preceded by a length byte. For 0x0a "acme-tls/1" n is 10,
    // out points at the byte after the length, and a mismatch would move i on by 11.
    for (unsigned int i = 0; i < inlen;) {
      unsigned int n = in[i];
      if (std::string_view(reinterpret_cast<const char*>(in + i + 1), n) == "acme-tls/1") {
        *out = in + i + 1;
        *outlen = static_cast<unsigned char>(n);
        return SSL_TLSEXT_ERR_OK;
      }
      i += 1 + n;
    }
    // No match lets the handshake go on without ALPN, so ordinary clients offering h2 or http/1.1
    // can still connect.
    return SSL_TLSEXT_ERR_NOACK;
  }
  // Runs before OpenSSL settles on a certificate and sees the raw extensions, which is why names
  // and protocols are decoded by hand here.
  static int OnHello(SSL* ssl, int*, void* arg) {
    auto* self = static_cast<TLSListener*>(arg);
    Hello h;
    const unsigned char* p = nullptr;
    size_t len = 0;
    // The extension holds a two-byte list length, a type byte, a two-byte name length and then the
    // name. For "a.test" that is 00 09 00 00 06 and six letters: len is 11 and n is 6. Taking the
    // smaller of n and len - 5 keeps the read inside the extension.
    if (SSL_client_hello_get0_ext(ssl, TLSEXT_TYPE_server_name, &p, &len) && len > 5) {
      size_t n = (p[3] << 8) | p[4];
      h.server_name.assign(reinterpret_cast<const char*>(p + 5), std::min(n, len - 5));
    }
    if (SSL_client_hello_get0_ext(ssl, TLSEXT_TYPE_application_layer_protocol_negotiation, &p, &len) && len > 2) {
      // Starts after the two-byte list length. An offer of h2 is 00 03 02 68 32: at i = 2 the
      // length is 2, "h2" is taken, and i becomes 5, which ends the loop.
      for (size_t i = 2; i < len;) {
        size_t n = p[i];
        h.alpn.emplace_back(reinterpret_cast<const char*>(p + i + 1), std::min(n, len - i - 1));
        i += 1 + n;
      }
    }
    auto cert = self->m_->GetCertificate(h);
    if (!cert) return SSL_CLIENT_HELLO_ERROR;
    const auto* d = reinterpret_cast<const unsigned char*>((*cert)->chain[0].data());
    // d2i_X509 moves the pointer it is given, hence the separate d. Certificate and key are set on
    // this connection and not on the shared context, so the next hello can get a different pair.
    X509* x = d2i_X509(nullptr, &d, static_cast<long>((*cert)->chain[0].size()));
    auto key = crypto::KeyFromPKCS8((*cert)->key);
    SSL_use_certificate(ssl, x);
    SSL_use_PrivateKey(ssl, key->get());
    // SSL_use_certificate holds its own reference, so ours has to be dropped here.
    X509_free(x);
    return SSL_CLIENT_HELLO_SUCCESS;
  }
  void Loop(std::stop_token st) {
    while (!st.stop_requested()) {
      int c = accept(listening_.fd(), nullptr, nullptr);
      // A failed accept ends the loop; that is also how it leaves when the destructor shuts the
      // socket down.
      if (c < 0) return;
      // Connections are served one at a time, so a silent peer would hold up the rest and the
      // destructor's join. The timeout bounds each read.
      timeval tv{testutil::kWait.count(), 0};
      setsockopt(c, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
      SSL* ssl = SSL_new(ctx_);
      SSL_set_fd(ssl, c);
      SSL_accept(ssl);
      SSL_shutdown(ssl);
      SSL_free(ssl);
      close(c);
    }
  }
  // Not owned; the manager must outlive the listener. In the test below the listener is declared
  // after it and is therefore destroyed first.
  Manager* m_;
  testutil::Listening listening_;
  SSL_CTX* ctx_ = nullptr;
  std::jthread thread_;
};

TEST(AcmePebble, ObtainsRefreshesAndExportsACertificate) {
  if (system("command -v pebble >/dev/null 2>&1 && command -v pebble-challtestsrv >/dev/null 2>&1") != 0)
    GTEST_SKIP() << "pebble is not installed";
  testutil::TempDir tmp("acme");
  const std::string dir = tmp.path();
  // Pebble's own listener certificate, trusted by our outbound client.
  std::string cmd = "openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -subj /CN=localhost "
                    "-addext subjectAltName=IP:127.0.0.1,DNS:localhost -days 2 -keyout " +
                    dir + "/pebble.key -out " + dir + "/pebble.crt 2>/dev/null";
  ASSERT_EQ(system(cmd.c_str()), 0);
  // Held until the test ends: pebble, its DNS and our listener take them over.
  testutil::HeldPort held[6];
  // The sixth port is used only as pebble's httpPort and nothing here listens on it, so validation
  // has to come through tlsPort, where TLSListener waits.
  int api = held[0].port(), mgmt = held[1].port(), dns = held[2].port(), dns_mgmt = held[3].port(),
      tls = held[4].port();
  std::ofstream(dir + "/pebble.json") << "{\"pebble\":{\"listenAddress\":\"127.0.0.1:" << api
                                       << "\",\"managementListenAddress\":\"127.0.0.1:" << mgmt
                                       << "\",\"certificate\":\"" << dir << "/pebble.crt\",\"privateKey\":\""
                                       << dir << "/pebble.key\",\"httpPort\":" << held[5].port()
                                       << ",\"tlsPort\":" << tls << "}}";
  pid_t dns_pid = Spawn({"pebble-challtestsrv", "-dns01", "127.0.0.1:" + std::to_string(dns), "-http01", "",
                         "-https01", "", "-tlsalpn01", "", "-management", "127.0.0.1:" + std::to_string(dns_mgmt),
                         "-defaultIPv4", "127.0.0.1", "-defaultIPv6", ""},
                        {}, dir + "/challtestsrv.log");
  // PEBBLE_VA_NOSLEEP removes pebble's random pause before validation, which would eat into the
  // deadline below.
  pid_t pebble_pid = Spawn({"pebble", "-config", dir + "/pebble.json", "-dnsserver", "127.0.0.1:" + std::to_string(dns)},
                           {"PEBBLE_VA_NOSLEEP=1"}, dir + "/pebble.log");
  struct Reap {
    pid_t a, b;
    // Runs on a failed ASSERT too, since that returns from the test. Both processes are signalled
    // before either is waited for, so they stop side by side. The checks keep a failed spawn's pid
    // away from kill, where 0 or -1 would address a whole group of processes.
    ~Reap() {
      if (a > 0) kill(a, SIGTERM);
      if (b > 0) kill(b, SIGTERM);
      if (a > 0) waitpid(a, nullptr, 0);
      if (b > 0) waitpid(b, nullptr, 0);
    }
  } reap{dns_pid, pebble_pid};
  ASSERT_TRUE(testutil::WaitPort(api)) << Slurp(dir + "/pebble.log");
  egress::Default().SetCABundle(dir + "/pebble.crt");

  auto [crt, key] = WritePair(dir, MakeCert("local.example.com"));
  auto sink = std::make_shared<logx::MemorySink>();
  auto m = Manager::New({.Domains = {"logs.orvanel.test"}, .Email = "ops@orvanel.test", .CacheDir = dir + "/acme",
                         .DirectoryURL = "https://127.0.0.1:" + std::to_string(api) + "/dir",
                         .FallbackCert = crt, .FallbackKey = key, .Logger = logx::New(sink, "text")});
  ASSERT_TRUE(m) << m.error().message();
  // Has to be listening before Run starts, because the CA connects back while the order is still
  // being processed.
  TLSListener listener(tls, m->get());
  auto [ctx, cancel] = base::Context::Background().WithCancel();
  std::jthread run([&, c = ctx] { (*m)->Run(c); });
  // Running out of time is no failure in itself; the loop just ends, and the ASSERT below then
  // reports it with both logs.
  for (testutil::Deadline d; !(*m)->Status().FromCA && d.Before();) std::this_thread::sleep_for(100ms);
  // Ends Run, which would otherwise wait for its next refresh and keep join from returning.
  cancel();
  run.join();
  auto s = (*m)->Status();
  ASSERT_TRUE(s.FromCA) << sink->Text() << "\n" << Slurp(dir + "/pebble.log");
  EXPECT_NE(sink->Text().find("ACME certificate"), std::string::npos);
  auto served = (*m)->GetCertificate({"logs.orvanel.test", {"http/1.1"}});
  ASSERT_TRUE(served);
  EXPECT_FALSE((*served)->issuer_cn.empty());
  // Compares all blocks in order, so the export must hold the intermediates as well as the leaf,
  // just as served in a handshake.
  EXPECT_EQ(crypto::PEMBlocks(Slurp(dir + "/acme/current.crt"), "CERTIFICATE"), (*served)->chain);
  egress::Default().SetCABundle("");
}

}  // namespace
}  // namespace orvanel::acme
